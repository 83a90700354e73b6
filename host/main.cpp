// The CGI program: the web server starts it once per request, with the address in QUERY_STRING
// and the settings in the environment, and takes its standard output as the response.
#include <string>

#include "host/CgiChannel.h"
#include "host/Environment.h"
#include "relay/Settings.h"
#include "relay/Tarnwick.h"
#include "support/IdGlobal.h"

int main() {
  StandardStreams::Prepare();
  // The character set, once for the process.
  SelectCodeSetFromLocale(LocaleName());
  TCgiChannel channel;
  const Settings::TRelaySettings settings = Settings::ReadSettings(
      EnvironmentValue, [&channel](const std::string& line) { channel.Log(line + "\n"); });
  return RunRelay(RequestFrom(EnvironmentValue), settings, channel);
}
