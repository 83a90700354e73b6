/*
 * Starts nginx, lighttpd or Apache on a free loopback port, so that tests can send HTTP requests
 * through a real web server to a FastCGI program. Each constructor checks that the server is
 * installed, picks port_, writes a configuration into work_ and starts the server as process_. It
 * returns once the port answers and otherwise throws with the logs in the message. Both Apache
 * fronts build on ApacheHead and StartApache, and the base destructor stops whichever server was
 * started.
 */
#include "FcgiHosts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {

FcgiFront::~FcgiFront() {
  // process_ is still null when a constructor threw before starting the server. One that started
  // but never opened its port is stopped here too.
  if (process_) process_->Stop();
}

NginxFcgiFront::NginxFcgiFront(const std::string& socket) {
  RequireProgram("nginx");
  port_ = FreePort();
  const std::string tmp = work_.File("tmp");
  // With the daemon off nginx stays in the foreground, so the started process remains the server
  // itself.
  std::string conf = "daemon off;\nworker_processes 1;\n";
  conf += "error_log " + work_.File("error.log") + " notice;\n";
  conf += "pid " + work_.File("nginx.pid") + ";\nevents {}\nhttp {\n  access_log off;\n";
  // nginx prepares these folders at startup, and its built-in locations may not be writable for
  // the user running the tests.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + kind + "_temp_path " + tmp + ";\n";
  // The README's configuration: kept connections to the relay, the file streamed.
  conf += "  upstream tarnwick {\n    server unix:" + socket + ";\n    keepalive 32;\n  }\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
  conf += "    location = /relay {\n      include /etc/nginx/fastcgi_params;\n";
  // For FastCGI the upstream's keepalive needs fastcgi_keep_conn on. /public below leaves it out,
  // so its requests do not ask the relay to keep the connection.
  conf += "      fastcgi_pass tarnwick;\n      fastcgi_keep_conn on;\n";
  conf +=
      "      fastcgi_buffering off;\n      fastcgi_buffer_size 128k;\n      fastcgi_buffers 4 "
      "128k;\n    }\n";
  conf += "    location = /public {\n      include /etc/nginx/fastcgi_params;\n";
  conf += "      fastcgi_param TARNWICK_TARGETS public;\n";
  conf += "      fastcgi_pass tarnwick;\n      fastcgi_buffering off;\n";
  conf += "      fastcgi_buffer_size 128k;\n      fastcgi_buffers 4 128k;\n    }\n  }\n}\n";
  const std::string path = work_.Write("nginx.conf", conf);
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"nginx", "-c", path, "-p", work_.Path()}, work_.File("stderr.log"));
  if (!WaitForPort(port_))
    throw std::runtime_error("nginx did not come up: " + ErrorLog() +
                             ReadFile(work_.File("stderr.log")));
}

LighttpdFcgiFront::LighttpdFcgiFront(const std::string& program,
                                     const std::map<std::string, std::string>& environment) {
  RequireProgram("lighttpd");
  port_ = FreePort();
  program_ = work_.File("tarnwick");
  std::filesystem::copy_file(program, program_);
  ::chmod(program_.c_str(), 0755);
  std::string variables;
  // The map {A: 1, B: 2} becomes "A" => "1", "B" => "2", and an empty map an empty list. Nothing
  // is escaped, so values must not contain double quotes.
  for (const auto& [name, value] : environment)
    variables += (variables.empty() ? "" : ", ") + ("\"" + name + "\" => \"" + value + "\"");
  std::string conf = "server.modules = (\"mod_fastcgi\")\n";
  conf += "server.document-root = \"" + work_.Path() + "\"\n";
  conf += "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port_) + "\n";
  conf += "server.errorlog = \"" + work_.File("error.log") + "\"\n";
  conf += "server.breakagelog = \"" + work_.File("error.log") + ".fcgi\"\n";
  conf += "server.pid-file = \"" + work_.File("lighttpd.pid") + "\"\n";
  // Passes the response on as it arrives, with little buffering; the default would collect the
  // whole body first.
  conf += "server.stream-response-body = 2\n";
  conf += "server.http-parseopts = ( \"url-normalize\" => \"disable\" )\n";
  conf += "fastcgi.server = ( \"/relay\" => (( \"bin-path\" => \"" + program_ + "\",\n";
  conf += "  \"socket\" => \"" + work_.File("tarnwick.sock") + "\", \"max-procs\" => 1,\n";
  // Without check-local disabled, lighttpd would look for a file named relay under the document
  // root and answer 404.
  conf += "  \"check-local\" => \"disable\", \"bin-environment\" => (" + variables + ") )) )\n";
  const std::string path = work_.Write("lighttpd.conf", conf);
  process_ = std::make_unique<Process>(std::vector<std::string>{"lighttpd", "-D", "-f", path},
                                       work_.File("stderr.log"));
  if (!WaitForPort(port_))
    throw std::runtime_error("lighttpd did not come up: " + ErrorLog() +
                             ReadFile(work_.File("stderr.log")));
}

namespace {

// The head of an Apache configuration in `work` with `modules`, listening on `port`.
std::string ApacheHead(const TempDir& work, int port, std::initializer_list<const char*> modules) {
  std::string conf;
  // "proxy" gives: LoadModule proxy_module /usr/lib/apache2/modules/mod_proxy.so.
  for (const char* module : modules)
    conf += std::string("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" + module +
            ".so\n";
  conf += "ServerRoot " + work.Path() + "\nDefaultRuntimeDir " + work.Path() + "\n";
  conf += "Listen 127.0.0.1:" + std::to_string(port) + "\nServerName localhost\n";
  conf += "PidFile " + work.File("apache2.pid") + "\nErrorLog " + work.File("error.log") + "\n";
  conf += "LogLevel warn\nUser www-data\nGroup www-data\nDocumentRoot " + work.Path() + "\n";
  return conf;
}

}  // namespace

// Needs port_ set beforehand, to the port that `conf` listens on, since that is the one waited
// for.
void FcgiFront::StartApache(const std::string& conf) {
  const std::string path = work_.Write("apache2.conf", conf);
  process_ =
      std::make_unique<Process>(std::vector<std::string>{"apache2", "-f", path, "-D", "FOREGROUND"},
                                work_.File("stderr.log"));
  if (!WaitForPort(port_))
    throw std::runtime_error("apache2 did not come up: " + ErrorLog() +
                             ReadFile(work_.File("stderr.log")));
}

ApacheFcgiFront::ApacheFcgiFront(const std::string& socket) {
  RequireProgram("apache2");
  port_ = FreePort();
  std::string conf = ApacheHead(work_, port_, {"mpm_event", "authz_core", "proxy", "proxy_fcgi"});
  // The connection goes to the socket before the bar; the URL after it selects the FastCGI
  // protocol.
  conf += "ProxyPass \"/relay\" \"unix:" + socket + "|fcgi://localhost/\"\n";
  StartApache(conf);
}

ApacheFcgidFront::ApacheFcgidFront(const std::string& program,
                                   const std::map<std::string, std::string>& environment) {
  RequireProgram("apache2");
  if (!std::filesystem::exists("/usr/lib/apache2/modules/mod_fcgid.so"))
    throw std::runtime_error("mod_fcgid is missing (libapache2-mod-fcgid)");
  port_ = FreePort();
  // Apache runs it as www-data, from a folder that user may enter.
  ::chmod(work_.Path().c_str(), 0755);
  // The work folder is also the DocumentRoot, so the name of this copy is what makes /relay reach
  // it.
  const std::string relay = work_.File("relay");
  std::filesystem::copy_file(program, relay);
  ::chmod(relay.c_str(), 0755);
  const std::string ipc = work_.File("fcgid");
  std::filesystem::create_directory(ipc);
  // When Apache starts as root it switches to www-data, which must be able to create its sockets
  // here. The result of chown is deliberately ignored.
  if (const passwd* user = ::getpwnam("www-data")) (void)!::chown(ipc.c_str(), user->pw_uid, 0);
  std::string conf = ApacheHead(work_, port_, {"mpm_event", "authz_core", "fcgid"});
  conf += "FcgidIPCDir " + ipc + "\nFcgidProcessTableFile " + work_.File("fcgid.shm") + "\n";
  for (const auto& [name, value] : environment)
    conf += "FcgidInitialEnv " + name + " \"" + value + "\"\n";
  // The handler and ExecCGI together make Apache run the file instead of sending its contents.
  conf += "<Files \"relay\">\n  SetHandler fcgid-script\n  Options +ExecCGI\n";
  conf += "  Require all granted\n</Files>\n";
  StartApache(conf);
}

}  // namespace testing_support
