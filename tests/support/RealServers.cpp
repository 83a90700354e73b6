/*
 * Writes a configuration into a private work folder, starts a real nginx or vsftpd on it and
 * returns from the constructor only once the port answers. The destructor stops the process before
 * the members, and with them the work folder, are destroyed. Two helpers predict the header lines
 * for a served file from its modification time and size, so expected text comes from the same file
 * that the server reads.
 */
#include "RealServers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

struct FileStamp {
  std::string date;  // the modification time as HTTP writes dates
  std::string etag;  // as nginx makes it: the time and the size in hexadecimal
};

// Reads the stamp afresh on each call, so a file changed between this call and the fetch gives
// lines that no longer match. A missing file throws rather than yielding an empty stamp.
FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no file " + path);
  std::tm utc{};
  ::gmtime_r(&st.st_mtime, &utc);
  char date[64];
  // HTTP dates are in GMT with English day and month names, hence gmtime_r above; strftime gives
  // English names in the C locale.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  char etag[64];
  // The quotes belong to the tag: a time of 1700000000 and a size of 1024 give "6553f100-400".
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtime),
                static_cast<unsigned long long>(st.st_size));
  return {date, etag};
}

}  // namespace

std::string NginxFileLines(const std::string& path) {
  const FileStamp stamp = StampOf(path);
  return "Last-Modified: " + stamp.date + "\r\nETag: " + stamp.etag +
         "\r\nAccept-Ranges: bytes\r\n" + kGuardLines;
}

// No ETag line here, unlike for nginx: FTP has no entity tags, so the date and the range support
// are all there is to pass on.
std::string VsftpdFileLines(const std::string& path) {
  return "Last-Modified: " + StampOf(path).date + "\r\nAccept-Ranges: bytes\r\n" + kGuardLines;
}

NginxOrigin::NginxOrigin(const std::string& root, const std::string& extra_locations)
    : NginxOrigin(root, extra_locations, {"127.0.0.1"}) {}

// `listen_ips` must hold at least one address, since the first is used to see whether the server
// is up. `extra_locations` goes into the server block as it stands, so it has to be complete nginx
// syntax.
NginxOrigin::NginxOrigin(const std::string& root, const std::string& extra_locations,
                         const std::vector<std::string>& listen_ips) {
  RequireProgram("nginx");
  port_ = FreePort();
  std::string listen;
  // Every address gets the same port. An IPv6 literal needs brackets to keep its colons apart from
  // the port: ::1 with port 8080 gives "listen [::1]:8080 ipv6only=on;".
  for (const std::string& ip : listen_ips) {
    const bool v6 = ip.find(':') != std::string::npos;
    listen += "    listen " + (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port_) +
              (v6 ? " ipv6only=on" : "") + ";\n";
  }
  // With "daemon off" nginx stays the process that was started, so stopping that process stops the
  // server. The pid file, the error log and the temporary folders all lie in the work folder, so
  // several instances can run side by side without sharing the system's paths.
  std::string conf = work_.Write("nginx.conf",
                                 "daemon off;\n"
                                 "worker_processes 1;\n"
                                 "error_log " +
                                     work_.File("error.log") +
                                     ";\n"
                                     "pid " +
                                     work_.File("nginx.pid") +
                                     ";\n"
                                     "events {}\n"
                                     "http {\n"
                                     "  access_log off;\n"
                                     "  sendfile on;\n"
                                     "  default_type application/octet-stream;\n"
                                     "  types { text/html html; text/plain txt; image/png png;\n"
                                     "          application/pdf pdf; }\n"
                                     "  client_body_temp_path " +
                                     work_.File("tmp") +
                                     ";\n"
                                     "  proxy_temp_path " +
                                     work_.File("tmp") +
                                     ";\n"
                                     "  fastcgi_temp_path " +
                                     work_.File("tmp") +
                                     ";\n"
                                     "  uwsgi_temp_path " +
                                     work_.File("tmp") +
                                     ";\n"
                                     "  scgi_temp_path " +
                                     work_.File("tmp") +
                                     ";\n"
                                     "  server {\n" +
                                     listen + "    root " + root +
                                     ";\n"
                                     "    " +
                                     extra_locations +
                                     "\n"
                                     "  }\n"
                                     "}\n");
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"nginx", "-c", conf, "-p", work_.Path()}, work_.File("stderr.log"));
  // Both logs go into the message because a failure can show up in either: nginx writes to
  // standard error until it has opened its configured log.
  if (!WaitForPort(port_, std::chrono::seconds(10), listen_ips.front()))
    throw std::runtime_error("nginx did not come up: " + ReadFile(work_.File("error.log")) +
                             ReadFile(work_.File("stderr.log")));
}

NginxOrigin::~NginxOrigin() {
  process_->Stop();
}

VsftpdServer::VsftpdServer(const std::string& root, bool ipv6) : ip_(ipv6 ? "::1" : "127.0.0.1") {
  RequireProgram("vsftpd");
  // Port 21 is a privileged port. Checking first gives a clear message instead of a start that
  // times out.
  if (::geteuid() != 0) throw std::runtime_error("vsftpd on port 21 needs root");
  // vsftpd refuses an anonymous root that others can write to.
  ::chmod(root.c_str(), 0755);
  // vsftpd wants an empty folder to confine itself to when it needs no file access; one in the
  // work folder avoids depending on the system's own.
  std::string empty = work_.File("empty");
  ::mkdir(empty.c_str(), 0755);
  // Exactly one of the two listen settings is YES, as vsftpd does not accept both together.
  // "background=NO" keeps the server in the process started below, so that Stop reaches it.
  std::string conf = work_.Write("vsftpd.conf", std::string(ipv6 ? "listen=NO\n"
                                                                   "listen_ipv6=YES\n"
                                                                   "listen_address6=::1\n"
                                                                 : "listen=YES\n"
                                                                   "listen_ipv6=NO\n"
                                                                   "listen_address=127.0.0.1\n") +
                                                    "listen_port=21\n"
                                                    "background=NO\n"
                                                    "anonymous_enable=YES\n"
                                                    "local_enable=NO\n"
                                                    "write_enable=NO\n"
                                                    "anon_root=" +
                                                    root +
                                                    "\n"
                                                    "ftp_username=ftp\n"
                                                    "no_anon_password=YES\n"
                                                    "secure_chroot_dir=" +
                                                    empty +
                                                    "\n"
                                                    "seccomp_sandbox=NO\n"
                                                    "connect_from_port_20=NO\n"
                                                    "pasv_enable=YES\n"
                                                    "port_enable=YES\n"
                                                    "xferlog_enable=NO\n"
                                                    "vsftpd_log_file=" +
                                                    work_.File("vsftpd.log") +
                                                    "\n"
                                                    "dirmessage_enable=NO\n"
                                                    "use_localtime=NO\n");
  process_ =
      std::make_unique<Process>(std::vector<std::string>{"vsftpd", conf}, work_.File("stderr.log"));
  // Probes the address chosen by `ipv6`; a server listening on the other one would not count as
  // up.
  if (!WaitForPort(kPort, std::chrono::seconds(10), ip_))
    throw std::runtime_error("vsftpd did not come up on " + ip_ +
                             " port 21: " + ReadFile(work_.File("stderr.log")));
}

VsftpdServer::~VsftpdServer() {
  // A probe that succeeds means something still listens, so the loop below goes on until one
  // fails. It makes at most 100 rounds with 20 ms of sleep each, about two seconds.
  process_->Stop();
  // The next test binds port 21 again; give the old listener a moment to go.
  for (int i = 0; i < 100 && WaitForPort(kPort, std::chrono::milliseconds(1), ip_); ++i)
    ::usleep(20000);
}

}  // namespace testing_support
