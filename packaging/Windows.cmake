# The Windows build's package: tarnwick-<version>-win64.zip beside the exe, holding the exe and a
# text on installing it that is complete on its own (the zip holds no README). The exe is all there is to install (it needs no DLL of its own).
set(TARNWICK_ZIP "${CMAKE_BINARY_DIR}/tarnwick-${PROJECT_VERSION}-win64.zip")
set(zip_stage "${CMAKE_BINARY_DIR}/zip-stage")
# Windows' own editors expect CR LF; the text is the zip's whole documentation.
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/INSTALL.txt.in
               ${CMAKE_BINARY_DIR}/packaging/INSTALL.txt @ONLY NEWLINE_STYLE CRLF)
add_custom_command(
  OUTPUT "${TARNWICK_ZIP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${zip_stage}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${zip_stage}"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:tarnwick>" "${zip_stage}/tarnwick.exe"
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_BINARY_DIR}/packaging/INSTALL.txt"
          "${zip_stage}/INSTALL.txt"
  COMMAND ${CMAKE_COMMAND} -E rm -f "${TARNWICK_ZIP}"
  COMMAND ${CMAKE_COMMAND} -E chdir "${zip_stage}" ${CMAKE_COMMAND} -E tar cf "${TARNWICK_ZIP}"
          --format=zip tarnwick.exe INSTALL.txt
  DEPENDS tarnwick "${CMAKE_BINARY_DIR}/packaging/INSTALL.txt"
  VERBATIM)
add_custom_target(tarnwick_zip ALL DEPENDS "${TARNWICK_ZIP}")
