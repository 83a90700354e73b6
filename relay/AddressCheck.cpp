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
