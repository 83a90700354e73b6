#include "relay/AddressCheck.h"

#include "rtl/SysUtils.h"

bool HasKnownScheme(std::string_view address) {
  const std::string head = LowerCaseAscii(address.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://") || head.starts_with("ftp://");
}

std::optional<std::string> PortProblem(std::string_view port_text) {
  if (port_text.empty()) return std::nullopt;
  // Digits alone: a sign, a blank or a hexadecimal form would be read as some other port.
  int32_t number = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') {
      number = -1;
      break;
    }
    // Beyond five digits the number is out of range whatever follows; stop before it overflows.
    if (number <= 65535) number = number * 10 + (c - '0');
  }
  if (number >= 1 && number <= 65535) return std::nullopt;
  return "port " + std::string(port_text) + " is not a number from 1 to 65535";
}

THostAndPort SplitHostAndPort(std::string_view authority) {
  THostAndPort result;
  const size_t close = authority.find(']');
  if (authority.starts_with('[') && close != std::string_view::npos) {
    result.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    // Anything after the bracket but a ":" and the port cannot be read as a port either.
    result.port = std::string(rest.starts_with(':') ? rest.substr(1) : rest);
    return result;
  }
  const size_t colon = authority.find(':');
  result.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) result.port = std::string(authority.substr(colon + 1));
  return result;
}
