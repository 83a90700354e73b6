/*
 * Starts real proxy daemons for tests, each on a loopback port picked just before the start. A
 * constructor checks that the program is present, takes a port, starts the process with its
 * streams logged in the work directory, and returns once the port accepts a connection. The
 * destructor stops the process before the members go, so the work directory still exists while the
 * server shuts down.
 */
#include "SocksServers.h"

#include <stdexcept>
#include <vector>

namespace testing_support {

DanteProxy::DanteProxy() {
  RequireProgram("danted");
  port_ = FreePort();
  const std::string conf =
      work_.Write("danted.conf", "logoutput: " + work_.File("danted.log") + "\n" +
                                     "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n" +
                                     "external: 127.0.0.1\n"
                                     "socksmethod: none\n"
                                     "clientmethod: none\n"
                                     "user.privileged: root\n"
                                     "user.unprivileged: nobody\n"
                                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                     // Every connection it makes is logged, so a test can tell that
                                     // the proxy carried it.
                                     "socks pass {\n"
                                     "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                     "  protocol: tcp\n"
                                     "  log: connect\n"
                                     "}\n");
  // In the foreground, so that the pid we hold is the server's own (its children share its
  // process group and go with it).
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"danted", "-f", conf, "-p", work_.File("danted.pid")},
      work_.File("stderr.log"));
  // Throwing here skips ~DanteProxy, but the finished members are still destroyed in reverse
  // order: process_ stops the server, then work_ removes its directory. Log() is read before that,
  // while the files exist.
  if (!WaitForPort(port_)) throw std::runtime_error("danted did not come up: " + Log());
}

DanteProxy::~DanteProxy() {
  process_->Stop();
}

std::string DanteProxy::Log() const {
  // danted.log may not exist if the server failed early; ReadFile then adds nothing, and what the
  // server printed is still in stderr.log.
  return ReadFile(work_.File("danted.log")) + ReadFile(work_.File("stderr.log"));
}

MicrosocksProxy::MicrosocksProxy(const std::string& user, const std::string& password) {
  RequireProgram("microsocks");
  port_ = FreePort();
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
  // A password given without a user name is ignored, and the proxy then runs without
  // authentication.
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", password});
  }
  process_ = std::make_unique<Process>(argv, work_.File("stderr.log"));
  if (!WaitForPort(port_)) throw std::runtime_error("microsocks did not come up: " + Log());
}

MicrosocksProxy::~MicrosocksProxy() {
  process_->Stop();
}

std::string MicrosocksProxy::Log() const {
  return ReadFile(work_.File("stderr.log"));
}

TinyproxyServer::TinyproxyServer(const std::string& user, const std::string& password) {
  RequireProgram("tinyproxy");
  port_ = FreePort();
  std::string conf = "Port " + std::to_string(port_) +
                     "\n"
                     "Listen 127.0.0.1\n"
                     "Timeout 60\n"
                     "MaxClients 20\n"
                     "Allow 127.0.0.1\n"
                     "LogLevel Connect\n"
                     "LogFile \"" +
                     work_.File("tinyproxy.log") + "\"\n";
  // Appended only with a user name, since this line is what makes the proxy ask for credentials.
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  const std::string conf_file = work_.Write("tinyproxy.conf", conf);
  // -d keeps it in the foreground, so the pid we hold is the server's own.
  process_ = std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf_file},
                                       work_.File("stderr.log"));
  if (!WaitForPort(port_)) throw std::runtime_error("tinyproxy did not come up: " + Log());
}

TinyproxyServer::~TinyproxyServer() {
  process_->Stop();
}

std::string TinyproxyServer::Log() const {
  return ReadFile(work_.File("tinyproxy.log")) + ReadFile(work_.File("stderr.log"));
}

}  // namespace testing_support
