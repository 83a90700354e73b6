// The CGI program: the web server starts it once per request with the address in QUERY_STRING.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "relay/Settings.h"
#include "relay/Tarnwick.h"
#include "sockets/IdStack.h"
#include "support/IdGlobal.h"

int main() {
  // A web server that goes away closes our standard output: that must surface as a failed write,
  // not kill the process before it can clean up.
  std::signal(SIGPIPE, SIG_IGN);
  // The socket layer, once for the whole run.
  const TIdStack stack;
  SelectCodeSetFromLocale(Settings::LocaleName());
  const Settings::TRelaySettings settings = Settings::ReadSettingsFromEnvironment();
  // The CGI request variables: the address, and what the client asked of it. HTTP_RANGE is the
  // client's own "Range" header, passed on as a request, never read as a setting.
  const auto variable = [](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
  RelayEnvironment environment;
  environment.query_string = variable("QUERY_STRING");
  environment.request_method = variable("REQUEST_METHOD");
  environment.range = variable("HTTP_RANGE");
  return RunRelayMain(environment, WriteStandardOutput, WriteStandardError, settings);
}
