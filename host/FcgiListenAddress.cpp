#include "host/FcgiListenAddress.h"

#include "support/IdException.h"

namespace Fcgi {

TListenAddress ParseListenAddress(const std::string& address) {
  TListenAddress parsed;
  if (address.rfind("unix:", 0) == 0) {
    parsed.UnixPath = address.substr(5);
    if (parsed.UnixPath.empty()) throw EIdException(address + ": not a usable socket path");
    return parsed;
  }
  std::string port;
  const size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    parsed.Host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (parsed.Host.size() >= 2 && parsed.Host.front() == '[' && parsed.Host.back() == ']')
      parsed.Host = parsed.Host.substr(1, parsed.Host.size() - 2);
    else if (parsed.Host.find(':') != std::string::npos)
      parsed.Host.clear();  // an IPv6 address is written in brackets
  }
  if (parsed.Host.empty() || port.empty() ||
      port.find_first_not_of("0123456789") != std::string::npos)
    throw EIdException(address + ": not unix:PATH, IPV4:PORT or [IPV6]:PORT");
  // Read with a bound, so that no number of digits wraps round to a port that looks valid.
  uint32_t number = 0;
  for (const char digit : port) {
    number = number * 10 + static_cast<uint32_t>(digit - '0');
    if (number > 65535) break;
  }
  if (number < 1 || number > 65535) throw EIdException(address + ": the port is not 1 to 65535");
  parsed.Port = static_cast<uint16_t>(number);
  return parsed;
}

}  // namespace Fcgi
