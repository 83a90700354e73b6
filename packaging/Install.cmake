# What `make install` puts where, and the Debian package built from the same rules (`make deb`).
#
#   CGIDIR                 the CGI program; /usr/lib/cgi-bin whatever the prefix, because that is
#                          where Debian's web servers look for CGI programs
#   <prefix>/sbin/tarnwick a link to it: the command an administrator runs
#   <prefix>/share/man/man8/tarnwick.8.gz
#   <prefix>/share/tarnwick/index.html              the start page
#   <prefix>/share/doc/tarnwick/examples/           web-server configurations, each shown in the
#                          README
#   <prefix>/share/doc/tarnwick/{copyright,changelog.gz}
#   <prefix>/share/lintian/overrides/tarnwick        why two of lintian's remarks do not apply
#   <prefix>/lib/systemd/system/tarnwick.{socket,service}  the resident FastCGI server under
#                          systemd's socket activation; installed, not enabled
#   <sysconfdir>/tarnwick/settings  the server's settings file, every setting commented out
#                          (/etc/tarnwick/settings for the prefix /usr; a conffile of the package)
include(GNUInstallDirs)

set(CGIDIR "/usr/lib/cgi-bin" CACHE PATH "Directory the CGI program is installed in")
set(TARNWICK_DATADIR "${CMAKE_INSTALL_DATADIR}/tarnwick")
set(TARNWICK_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/tarnwick")

# Debian ships manual pages and changelogs compressed, without a time stamp in the gzip header
# (so that the same sources give the same package).
find_program(TARNWICK_GZIP gzip REQUIRED)
set(TARNWICK_COMPRESSED)
foreach(source tarnwick.8 changelog)
  set(compressed "${CMAKE_BINARY_DIR}/packaging/${source}.gz")
  add_custom_command(
    OUTPUT "${compressed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging"
    COMMAND sh -c "'${TARNWICK_GZIP}' -9 -n -c '${CMAKE_SOURCE_DIR}/packaging/${source}' > '${compressed}'"
    DEPENDS "${CMAKE_SOURCE_DIR}/packaging/${source}"
    VERBATIM)
  list(APPEND TARNWICK_COMPRESSED "${compressed}")
endforeach()
add_custom_target(tarnwick_docs ALL DEPENDS ${TARNWICK_COMPRESSED})

install(TARGETS tarnwick RUNTIME DESTINATION "${CGIDIR}")
# A stripped install (cmake --install --strip, and the package) also drops the sections that plain
# strip keeps and nothing reads at run time, as Debian's own packaging tools do.
if(CMAKE_OBJCOPY)
  if(IS_ABSOLUTE "${CGIDIR}")
    set(installed_program "\$ENV{DESTDIR}${CGIDIR}/tarnwick")
  else()
    set(installed_program "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CGIDIR}/tarnwick")
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                              \"${installed_program}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
# The same program as the administrator's command (`tarnwick --listen ...`, `tarnwick --help`):
# <prefix>/sbin/tarnwick, a link to it, relative when both lie in one tree.
install(CODE "
  set(command_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(program \"${CGIDIR}/tarnwick\")
  if(NOT IS_ABSOLUTE \"\${program}\")
    set(program \"\${CMAKE_INSTALL_PREFIX}/\${program}\")
  endif()
  string(REGEX MATCH \"^/[^/]*\" program_top \"\${program}\")
  string(REGEX MATCH \"^/[^/]*\" command_top \"\${command_dir}\")
  if(program_top STREQUAL command_top)
    file(RELATIVE_PATH program \"\${command_dir}\" \"\${program}\")
  endif()
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${command_dir}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${command_dir}/tarnwick -> \${program}\")
  file(CREATE_LINK \"\${program}\" \"\$ENV{DESTDIR}\${command_dir}/tarnwick\" SYMBOLIC)")
install(FILES "${CMAKE_BINARY_DIR}/packaging/tarnwick.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${CMAKE_SOURCE_DIR}/web/index.html" DESTINATION "${TARNWICK_DATADIR}")
# Every file of packaging/examples: the README shows each of them whole (a test compares them).
install(DIRECTORY "${CMAKE_SOURCE_DIR}/packaging/examples/" DESTINATION "${TARNWICK_DOCDIR}/examples"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright" "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION "${TARNWICK_DOCDIR}")
# The service runs the program where it is installed.
if(IS_ABSOLUTE "${CGIDIR}")
  set(TARNWICK_PROGRAM "${CGIDIR}/tarnwick")
else()
  set(TARNWICK_PROGRAM "${CMAKE_INSTALL_PREFIX}/${CGIDIR}/tarnwick")
endif()
# The service reads the settings file where it is installed.
set(TARNWICK_SETTINGS_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarnwick/settings")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/etc/settings"
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarnwick")
configure_file("${CMAKE_SOURCE_DIR}/packaging/systemd/tarnwick.service.in"
               "${CMAKE_BINARY_DIR}/packaging/tarnwick.service" @ONLY)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/systemd/tarnwick.socket"
              "${CMAKE_BINARY_DIR}/packaging/tarnwick.service"
        DESTINATION "lib/systemd/system")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME tarnwick)

# The package: built by packaging/build-deb.sh (`make deb`), which configures a build with
# Debian's hardening flags and the prefix /usr, then runs cpack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tarnwick maintainers")
set(CPACK_PACKAGE_CONTACT "Tarnwick maintainers <maintainers@users.noreply.c-seed-80690c17.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tarnwick_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program loads libssl when an https:// address needs it (dlopen), so dpkg-shlibdeps cannot
# see it; shlibdeps' own list is appended to this one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "apache2 | lighttpd | nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "URL relay run by a web server as a CGI or FastCGI program
Tarnwick takes an address from the query string of its link, plain or
written backwards so that URL filters do not see it, fetches it over HTTP,
HTTPS or FTP (anonymously, or logging in with the user and password the
address carries), and streams what it receives to the visitor while it is
still arriving. A failure gets a short plain-text page.
.
The package installs the program in /usr/lib/cgi-bin (and as the command
tarnwick), a start page that builds relay links, example configurations
for Apache (mod_cgid, mod_fcgid, mod_proxy_fcgi), lighttpd (CGI and
FastCGI), nginx (with fcgiwrap or the resident server) and spawn-fcgi, and
systemd units that run the same program as a resident FastCGI server. It
enables nothing in any web server and starts no service: see tarnwick(8).")
# An administrator's edits of the settings file survive upgrades.
file(WRITE "${CMAKE_BINARY_DIR}/packaging/conffiles" "${TARNWICK_SETTINGS_FILE}\n")
# A resident server that runs when the package is upgraded takes the new program file without a
# refused request.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/conffiles"
    "${CMAKE_SOURCE_DIR}/packaging/postinst")
set(CPACK_STRIP_FILES ON)
# The CGI directory is an absolute path: install into the staging tree, never into the system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)
