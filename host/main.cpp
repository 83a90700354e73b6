// The program. Started by a web server as a CGI program (the usual case), it relays the address
// in QUERY_STRING once, with the settings in the environment, and its standard output is the
// response. Started with a listening socket (descriptor 0, or systemd's descriptor 3) or with
// --listen, it is a resident FastCGI server that relays one address per request.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "host/CgiChannel.h"
#include "host/Environment.h"
#include "host/FcgiListener.h"
#include "host/FcgiRequest.h"
#include "host/FcgiServer.h"
#include "relay/Settings.h"
#include "relay/Tarnwick.h"
#include "rtl/Exception.h"
#include "sockets/IdStack.h"
#include "support/IdGlobal.h"

// The build sets it to the project's version; a compile outside the build (a syntax check)
// still needs a text.
#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "(unknown version)"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: tarnwick [--listen ADDRESS]\n"
    "Relays the address in QUERY_STRING (http://, https:// or ftp://, plain or written\n"
    "backwards) as a CGI response.\n"
    "\n"
    "Without options it is the CGI program a web server runs once per request, or, when it is\n"
    "started with a listening socket (descriptor 0, or systemd's socket activation), a FastCGI\n"
    "server on that socket.\n"
    "\n"
    "  --listen ADDRESS  serve FastCGI on ADDRESS: unix:PATH, IPV4:PORT or [IPV6]:PORT\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n";

// Where there is no FastCGI server, the help offers none.
constexpr const char* kCgiOnlyUsage =
    "Usage: tarnwick\n"
    "Relays the address in QUERY_STRING (http://, https:// or ftp://, plain or written\n"
    "backwards) as a CGI response.\n"
    "\n"
    "It is the CGI program a web server runs once per request.\n"
    "\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n";

int RunCgi() {
  TCgiChannel channel;
  return RunRelayFrom(EnvironmentValue, channel);
}

int Fail(const std::string& message) {
  const std::string line = "tarnwick: " + message + "\n";
  (void)!StandardStreams::WriteError(line.data(), line.size());
  return 2;
}

int RunServer(int listen_fd, const std::string& unix_path) {
  // Descriptors 0 to 2 stay taken, so that no connection ever gets one of them: those are the
  // only ones besides its own that a request's process keeps.
  StandardStreams::KeepTaken();
  Fcgi::ServerOptions options;
  options.ListenFd = listen_fd;
  options.UnixPath = unix_path;
  options.Keep = Fcgi::RelayParameter;
  options.Log = [](const std::string& line) {
    const std::string text = "tarnwick: " + line + "\n";
    (void)!StandardStreams::WriteError(text.data(), text.size());
  };
  return Fcgi::Serve(options, Fcgi::RunRelayRequest);
}

}  // namespace

int main(int argc, char** argv) {
  StandardStreams::Prepare();
  // The socket layer, once for the whole run (a FastCGI server keeps it for every request).
  const TIdStack stack;
  // The character set, once for the process.
  SelectCodeSetFromLocale(LocaleName());
  // A CGI program may be given the words of a query without "=" as arguments (Apache does so):
  // under a web server's CGI they are no options.
  if (EnvironmentValue("GATEWAY_INTERFACE") != nullptr) return RunCgi();

  std::optional<std::string> listen;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help") {
      std::fputs(Fcgi::ServerAvailable() ? kUsage : kCgiOnlyUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("tarnwick %s\n", TARNWICK_VERSION);
      return 0;
    }
    if (argument == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (argument.rfind("--listen=", 0) == 0) {
      listen = argument.substr(9);
    } else if (argument == "--listen") {
      return Fail("--listen needs an address (unix:PATH, IPV4:PORT or [IPV6]:PORT)");
    } else {
      return Fail("unknown option '" + argument + "' (see tarnwick --help)");
    }
  }
  try {
    if (listen) {
      std::string unix_path;
      const int fd = Fcgi::Listen(*listen, unix_path);
      return RunServer(fd, unix_path);
    }
    if (const std::optional<int> inherited = Fcgi::InheritedListener(EnvironmentValue))
      return RunServer(*inherited, "");
  } catch (const Exception& e) {
    return Fail(e.Message());
  }
  return RunCgi();
}
