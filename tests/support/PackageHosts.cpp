/*
 * Starts real web servers on a free loopback port, each with a configuration written for the run
 * around the installed example for that server. A constructor checks for the program, writes the
 * configuration, starts the process and waits for the port, so a finished object is ready for
 * requests at RelayUrl and StartPageUrl. Failure at any of these steps throws, with the logs in
 * the message when a server does not come up. Destructors stop the processes.
 */
#include "PackageHosts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// Called first in each constructor, so a missing program is reported by name and not as a server
// that did not come up.
void Require(const std::string& program) {
  if (!HaveProgram(program))
    throw std::runtime_error(program + " is not installed; `make test` installs it");
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, as an empty text matches everywhere.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// The query is added as it stands; the caller has to escape it.
std::string PackageHost::RelayUrl(const std::string& query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/tarnwick?" + query;
}

std::string PackageHost::StartPageUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/tarnwick/";
}

ApachePackageHost::ApachePackageHost() {
  Require("apache2");
  port_ = FreePort();
  const std::string modules = "/usr/lib/apache2/modules/";
  std::string conf;
  // Each name yields a line such as "LoadModule cgid_module /usr/lib/apache2/modules/mod_cgid.so".
  // Nothing else is loaded beforehand, so the list must cover the directives below and those in
  // the included example.
  for (const char* module : {"mpm_event", "authz_core", "cgid", "alias", "env", "mime", "dir"})
    conf += std::string("LoadModule ") + module + "_module " + modules + "mod_" + module + ".so\n";
  // The PID file, logs and CGI socket all go to the work directory, apart from those of an Apache
  // that the system may run.
  conf += "ServerRoot " + work_.Path() +
          "\n"
          "DefaultRuntimeDir " +
          work_.Path() +
          "\n"
          "Listen 127.0.0.1:" +
          std::to_string(port_) +
          "\n"
          "ServerName localhost\n"
          "PidFile " +
          work_.File("apache2.pid") +
          "\n"
          "ErrorLog " +
          work_.File("error.log") +
          "\n"
          "LogLevel warn\n"
          "ScriptSock " +
          work_.File("cgid.sock") +
          "\n"
          "User www-data\n"
          "Group www-data\n"
          "TypesConfig /etc/mime.types\n"
          "DirectoryIndex index.html\n"
          "DocumentRoot " +
          work_.Path() +
          "\n"
          "Include " +
          kInstalledExamples + "/apache2.conf\n";
  std::string path = work_.Write("apache2.conf", conf);
  // FOREGROUND keeps apache2 from detaching, so the process started here is the one that Stop
  // ends.
  process_ =
      std::make_unique<Process>(std::vector<std::string>{"apache2", "-f", path, "-D", "FOREGROUND"},
                                work_.File("stderr.log"));
  if (!WaitForPort(port_)) throw std::runtime_error("apache2 did not come up: " + Log());
}

ApachePackageHost::~ApachePackageHost() {
  // Done in the destructor's body, before any member is destroyed, so the server ends while its
  // work directory still exists.
  process_->Stop();
}

std::string ApachePackageHost::Log() const {
  // Both are needed: a configuration error goes to stderr before the error log is opened.
  return ReadFile(work_.File("error.log")) + ReadFile(work_.File("stderr.log"));
}

LighttpdPackageHost::LighttpdPackageHost() {
  Require("lighttpd");
  port_ = FreePort();
  std::filesystem::create_directories(work_.File("htdocs"));
  // What Debian's lighttpd.conf gives before its conf-enabled/ files: its modules and its
  // request parsing options, copied from the installed file.
  const std::string debian = ReadFile("/etc/lighttpd/lighttpd.conf");
  const size_t options = debian.find("server.http-parseopts = (");
  // If the start was not found, this search begins at npos and finds nothing either, so one check
  // covers both.
  const size_t options_end = debian.find("\n)", options);
  if (options == std::string::npos || options_end == std::string::npos)
    throw std::runtime_error("no server.http-parseopts in Debian's lighttpd.conf");
  // The copied options run up to and including the closing bracket: `options_end` is at the
  // newline before it, and the + 2 takes in both characters. The CGI settings and the example come
  // last, after the modules and the document root.
  std::string path = work_.Write(
      "lighttpd.conf",
      "server.modules = (\"mod_indexfile\", \"mod_access\", \"mod_alias\", \"mod_redirect\")\n"
      "server.document-root = \"" +
          work_.File("htdocs") +
          "\"\n"
          "server.bind = \"127.0.0.1\"\n"
          "server.port = " +
          std::to_string(port_) +
          "\n"
          "server.errorlog = \"" +
          work_.File("error.log") +
          "\"\n"
          "server.pid-file = \"" +
          work_.File("lighttpd.pid") +
          "\"\n"
          "index-file.names = (\"index.html\")\n"
          "mimetype.assign = (\".html\" => \"text/html\")\n" +
          debian.substr(options, options_end + 2 - options) +
          "\n"
          // "lighty-enable-mod cgi tarnwick"
          "include \"/etc/lighttpd/conf-available/10-cgi.conf\"\n"
          "include \"" +
          kInstalledExamples + "/lighttpd.conf\"\n");
  // -D keeps lighttpd in the foreground as a direct child.
  process_ = std::make_unique<Process>(std::vector<std::string>{"lighttpd", "-D", "-f", path},
                                       work_.File("stderr.log"));
  if (!WaitForPort(port_)) throw std::runtime_error("lighttpd did not come up: " + Log());
}

LighttpdPackageHost::~LighttpdPackageHost() {
  process_->Stop();
}

std::string LighttpdPackageHost::Log() const {
  return ReadFile(work_.File("error.log")) + ReadFile(work_.File("stderr.log"));
}

// Runs two processes: nginx takes the requests and passes them to fcgiwrap, which runs the CGI
// program, over a Unix socket in the work directory.
NginxFcgiwrapPackageHost::NginxFcgiwrapPackageHost() {
  Require("nginx");
  Require("fcgiwrap");
  port_ = FreePort();
  const std::string socket = work_.File("fcgiwrap.socket");
  fcgiwrap_ = std::make_unique<Process>(
      std::vector<std::string>{"fcgiwrap", "-c", "2", "-s", "unix:" + socket},
      work_.File("fcgiwrap.log"));
  // Waits up to 500 times 20 ms, about 10 seconds, for the socket file. The loop ends the same way
  // on success and on timeout, hence the second check below.
  for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (::access(socket.c_str(), F_OK) != 0)
    throw std::runtime_error("fcgiwrap did not come up: " + Log());

  const std::string example = ReadFile(kInstalledExamples + "/nginx.conf");
  // Replaced returns a text without a match unchanged. Without this check nginx would be started
  // with an example that does not point to the fcgiwrap started here.
  if (example.find("unix:/run/fcgiwrap.socket") == std::string::npos)
    throw std::runtime_error("the nginx example does not name Debian's fcgiwrap socket");
  work_.Write("tarnwick.conf", Replaced(example, "unix:/run/fcgiwrap.socket", "unix:" + socket));
  // nginx resolves a relative include from the directory of its main configuration file, so the
  // copy has to lie beside nginx.conf.
  std::filesystem::copy_file("/etc/nginx/fastcgi_params", work_.File("fastcgi_params"));
  const std::string tmp = work_.File("tmp");
  // "daemon off" keeps nginx a direct child that Stop can end, and the temporary paths replace
  // built-in ones outside the work directory.
  std::string path =
      work_.Write("nginx.conf",
                  "daemon off;\n"
                  "user root;\n"  // fcgiwrap's socket belongs to root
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
                      "  types { text/html html; }\n"
                      "  client_body_temp_path " +
                      tmp + ";\n  proxy_temp_path " + tmp + ";\n  fastcgi_temp_path " + tmp +
                      ";\n  uwsgi_temp_path " + tmp + ";\n  scgi_temp_path " + tmp +
                      ";\n"
                      "  server {\n"
                      "    listen 127.0.0.1:" +
                      std::to_string(port_) +
                      ";\n"
                      "    include " +
                      work_.File("tarnwick.conf") +
                      ";\n"
                      "  }\n"
                      "}\n");
  nginx_ = std::make_unique<Process>(
      std::vector<std::string>{"nginx", "-c", path, "-p", work_.Path()}, work_.File("stderr.log"));
  if (!WaitForPort(port_)) throw std::runtime_error("nginx did not come up: " + Log());
}

NginxFcgiwrapPackageHost::~NginxFcgiwrapPackageHost() {
  // The front end goes first, so no new request reaches fcgiwrap while it is being stopped.
  nginx_->Stop();
  fcgiwrap_->Stop();
}

std::string NginxFcgiwrapPackageHost::Log() const {
  // fcgiwrap's output is included because a failing CGI program may show its cause there and not
  // in nginx's log.
  return ReadFile(work_.File("error.log")) + ReadFile(work_.File("stderr.log")) +
         ReadFile(work_.File("fcgiwrap.log"));
}

}  // namespace testing_support
