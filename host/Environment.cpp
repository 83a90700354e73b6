#include "host/Environment.h"

#include <cstdlib>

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
  return request;
}

std::string LocaleName() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}
