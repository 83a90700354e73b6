#pragma once
// The part of the socket calls that both platform files (IdSocketOS_posix.cpp,
// IdSocketOS_win32.cpp) share: the socket-address conversions and the calls around them. The
// types and calls are the same on both; only the headers that declare them differ
// (IdSocketHeaders.h).
#include <cstdint>
#include <string>
#include <vector>

#include "sockets/IdAddressText.h"
#include "sockets/IdSocketHeaders.h"
#include "sockets/IdSocketOS.h"
#include "sockets/IdWsaError.h"

namespace IdSocketOSShared {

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
    return ip.find(':') != std::string::npos && ip.find('\0') == std::string::npos &&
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
  return IdAddressText::IsDottedIPv4(ip) &&
         ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1;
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

// Binds `native` (the system's socket) to a literal address of the family (empty: any); -1 with
// the error recorded, through `failed` for the system's own.
template <typename Length, typename Native, typename Failed>
int Bind(Native native, int family, const std::string& ip, int32_t port, Failed failed) {
  sockaddr_storage address;
  Length length = 0;
  if (!MakeAddress(family, ip, port, address, length)) {
    IdSocketOS::SetLastError(WsaError::AddressNotAvailable);
    return -1;
  }
  if (::bind(native, reinterpret_cast<sockaddr*>(&address), length) != 0) return failed();
  return 0;
}

// IdSocketOS::StartConnect over the system's socket; `goes_on` tells a connect that failed at
// once from one that goes on, by the system's error.
template <typename Length, typename Native, typename Failed, typename GoesOn>
int StartConnect(TIdStackSocket socket, Native native, int family, const std::string& ip,
                 int32_t port, Failed failed, GoesOn goes_on) {
  sockaddr_storage address;
  Length length = 0;
  if (!MakeAddress(family, ip, port, address, length) || ip.empty()) {
    IdSocketOS::SetLastError(WsaError::AddressNotAvailable);
    return -1;
  }
  if (!IdSocketOS::SetNonBlocking(socket, true)) return -1;
  if (::connect(native, reinterpret_cast<sockaddr*>(&address), length) == 0)
    return IdSocketOS::SetNonBlocking(socket, false) ? 0 : -1;
  if (goes_on()) return 1;
  return failed();
}

// The socket's own address, or with `peer` its peer's; false when the system cannot tell.
template <typename Length, typename Native>
bool NameOf(Native native, bool peer, int& family, std::string& ip, int32_t& port) {
  sockaddr_storage address{};
  Length length = sizeof address;
  auto* name = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(native, name, &length) : ::getsockname(native, name, &length)) != 0)
    return false;
  AddressOf(address, family, ip, port);
  return true;
}

// The addresses a name resolves to, as text; 0 or the failure in Windows Sockets numbers.
inline int Resolve(const std::string& host, bool ipv4_only, std::vector<std::string>& addresses) {
  addrinfo hints{};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    if (answer) ::freeaddrinfo(answer);
    return IdSocketOS::TranslateResolverError(rc);
  }
  char text[INET6_ADDRSTRLEN] = {};
  for (const addrinfo* entry = answer; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text,
                  sizeof text);
    } else if (entry->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    addresses.emplace_back(text);
  }
  if (answer) ::freeaddrinfo(answer);
  return 0;
}

inline bool ParseIPv6(const std::string& text, uint8_t (&bytes)[16]) {
  in6_addr address;
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
  for (size_t i = 0; i < 16; ++i) bytes[i] = address.s6_addr[i];
  return true;
}

inline std::string FormatIPv6(const uint8_t (&bytes)[16]) {
  in6_addr address;
  for (size_t i = 0; i < 16; ++i) address.s6_addr[i] = bytes[i];
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  return text;
}

}  // namespace IdSocketOSShared
