// The CGI program: the web server starts it once per request with the address in QUERY_STRING.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "relay/Settings.h"
#include "relay/Tarnwick.h"
#include "support/IdGlobal.h"

int main() {
  // A web server that goes away closes our standard output: that must surface as a failed write,
  // not kill the process before it can clean up.
  std::signal(SIGPIPE, SIG_IGN);
  SelectCodeSetFromLocale();
  const Settings::TRelaySettings settings = Settings::ReadSettingsFromEnvironment();
  std::optional<std::string> query;
  if (const char* value = std::getenv("QUERY_STRING")) query = value;
  return RunRelayMain(query, WriteStandardOutput, settings);
}
