#include "host/Environment.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "host/LogFile.h"
#include "relay/Tarnwick.h"

const char* EnvironmentValue(const char* name) {
  return std::getenv(name);
}

RelayRequest RequestFrom(const Settings::EnvironmentLookup& lookup) {
  const auto variable = [&lookup](const char* name) -> std::optional<std::string> {
    if (const char* value = lookup(name)) return std::string(value);
    return std::nullopt;
  };
  RelayRequest request;
  request.query_string = variable("QUERY_STRING");
  request.request_method = variable("REQUEST_METHOD");
  request.range = variable("HTTP_RANGE");
  request.accept_language = variable("HTTP_ACCEPT_LANGUAGE");
  request.if_range = variable("HTTP_IF_RANGE");
  return request;
}

int RunRelayFrom(const Settings::EnvironmentLookup& lookup, TOutputChannel& channel,
                 const std::vector<std::string>& early_lines) {
  // The settings name the log file, so their own lines wait until it is open.
  std::vector<std::string> settings_lines;
  for (const std::string& line : early_lines) settings_lines.push_back(line + "\n");
  const Settings::TRelaySettings settings = Settings::ReadSettings(
      lookup,
      [&settings_lines](const std::string& line) { settings_lines.push_back(line + "\n"); });
  std::unique_ptr<TLogFileChannel> logged;
  if (!settings.LogFile.empty()) {
    std::string error;
    if (std::unique_ptr<TLogFile> file = TLogFile::Open(settings.LogFile, error)) {
      logged = std::make_unique<TLogFileChannel>(channel, std::move(file));
    } else {
      channel.Log("tarnwick: TARNWICK_LOG_FILE=\"" + Settings::MaskedForLog(settings.LogFile) +
                  "\" cannot be opened: " + error + "\n");
    }
  }
  TOutputChannel& output = logged ? *logged : channel;
  for (const std::string& line : settings_lines) output.Log(line);
  return RunRelay(RequestFrom(lookup), settings, output);
}

std::string LocaleName() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}
