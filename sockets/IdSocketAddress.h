#pragma once
// The socket-address conversions that both platforms' files of socket calls share
// (IdSocketOS_posix.cpp, IdSocketOS_win32.cpp). The types and calls are the same on both; only
// the headers that declare them differ, so each file includes this after its own.
#include <cstdint>
#include <string>

#include "sockets/IdStack.h"

namespace IdSocketAddress {

// A literal address of `family` (or empty for any address) as a socket address; false for
// anything else.
template <typename Length>
bool MakeAddress(int family, const std::string& ip, int32_t port, sockaddr_storage& out,
                 Length& length) {
  out = {};
  const auto port_bytes = htons(static_cast<uint16_t>(port));
  if (family == AF_INET6) {
    auto& address = reinterpret_cast<sockaddr_in6&>(out);
    address.sin6_family = AF_INET6;
    address.sin6_port = port_bytes;
    length = sizeof address;
    if (ip.empty()) {
      address.sin6_addr = in6addr_any;
      return true;
    }
    return TIdStack::IsIPv6Literal(ip) &&
           ::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr) == 1;
  }
  auto& address = reinterpret_cast<sockaddr_in&>(out);
  address.sin_family = AF_INET;
  address.sin_port = port_bytes;
  length = sizeof address;
  if (ip.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  // Strictly four decimal parts: the system's parser would also take "127.1" or "0x7f.1".
  return TIdStack::IsDottedIPv4(ip) && ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1;
}

// The address of either family as text, with its port.
inline void AddressOf(const sockaddr_storage& address, int& family, std::string& ip,
                      int32_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
    family = AF_INET6;
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
    family = AF_INET;
  }
  ip = text;
}

}  // namespace IdSocketAddress
