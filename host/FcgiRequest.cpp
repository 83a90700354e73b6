#include "host/FcgiRequest.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "relay/Settings.h"
#include "relay/Tarnwick.h"

namespace Fcgi {

bool RelayParameter(std::string_view name) {
  return name == "QUERY_STRING" || name == "REQUEST_METHOD" || name == "HTTP_RANGE" ||
         name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR" || name.substr(0, 9) == "TARNWICK_";
}

int RunRelayRequest(const TRequest& request, TRecordWriter& out) {
  // The request has this process to itself: its parameters go over the process environment,
  // which the settings, and the TLS library's trust store, are read from.
  for (const auto& [name, value] : request.Params) ::setenv(name.c_str(), value.c_str(), 1);
  const auto stream = [](void (TRecordWriter::*write)(std::string_view), TRecordWriter& writer) {
    return [write, &writer](const char* data, size_t count) -> ssize_t {
      try {
        (writer.*write)(std::string_view(data, count));
        return static_cast<ssize_t>(count);
      } catch (const Exception&) {
        errno = EPIPE;
        return -1;
      }
    };
  };
  const OutputWriter output = stream(&TRecordWriter::Stdout, out);
  const OutputWriter log = stream(&TRecordWriter::Stderr, out);
  const Settings::TRelaySettings settings =
      Settings::ReadSettings([](const char* name) { return std::getenv(name); },
                             [&log](const std::string& line) {
                               const std::string text = line + "\n";
                               (void)log(text.data(), text.size());
                             });
  const auto variable = [](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
  RelayEnvironment environment;
  environment.query_string = variable("QUERY_STRING");
  environment.request_method = variable("REQUEST_METHOD");
  environment.range = variable("HTTP_RANGE");
  return RunRelayMain(environment, output, log, settings);
}

}  // namespace Fcgi
