#include "sockets/IdStack.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "support/IdException.h"
#include "support/IdResourceStrings.h"

namespace {

int start_count = 0;
thread_local int last_error = 0;

// errno to Windows Sockets numbers; a number missing here passes through unchanged.
struct ErrnoRow {
  int errno_value;
  int wsa;
};
constexpr ErrnoRow kErrnoTable[] = {
    {EINTR, 10004},
    {EBADF, 10009},
    {EACCES, 10013},
    {EPERM, 10013},
    {EFAULT, 10014},
    {EINVAL, 10022},
    {EMFILE, 10024},
    {ENFILE, 10024},
    {EAGAIN, 10035},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, 10035},
#endif
    {EINPROGRESS, 10036},
    {EALREADY, 10037},
    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {ENOBUFS, 10055},
    {ENOMEM, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {EPIPE, 10058},  // send after this side or the peer shut the connection down
    {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},
    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
    {ENOTEMPTY, 10066},
};

}  // namespace

TIdStack::TIdStack() {
  ++start_count;
}

TIdStack::~TIdStack() = default;

int TIdStack::StartCount() {
  return start_count;
}

int TIdStack::TranslateErrno(int error) {
  for (const ErrnoRow& row : kErrnoTable)
    if (row.errno_value == error) return row.wsa;
  return error;
}

int TIdStack::TranslateResolverError(int gai_error) {
  switch (gai_error) {
    case 0:
      return 0;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WsaError::HostNotFound;
    case EAI_AGAIN:
      return WsaError::TryAgain;
    case EAI_FAIL:
      return WsaError::NoRecovery;
    case EAI_MEMORY:
      return WsaError::NoBufferSpace;
    case EAI_FAMILY:
      return 10047;
    case EAI_SOCKTYPE:
      return 10044;
    case EAI_BADFLAGS:
      return WsaError::InvalidArgument;
    case EAI_SYSTEM:
      return TranslateErrno(errno);
    default:
      return WsaError::NoRecovery;
  }
}

int TIdStack::LastError() {
  return last_error;
}

void TIdStack::SetLastError(int error_number) {
  last_error = error_number;
}

bool TIdStack::CheckResult(int result, std::initializer_list<int> tolerated) {
  if (result != -1) return false;
  int error = LastError();
  for (int t : tolerated)
    if (t == error) return true;
  RaiseSocketFailure(error);
}

void TIdStack::RaiseSocketFailure(int error_number) {
  throw EIdSocketError(error_number, IdResourceStrings::SocketErrorMessage(error_number));
}

bool TIdStack::IsDottedIPv4(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    if (i == start) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

std::string TIdStack::ResolveHostName(const std::string& host) {
  if (host.size() == 9 && strncasecmp(host.c_str(), "LOCALHOST", 9) == 0) return "127.0.0.1";
  if (IsDottedIPv4(host)) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  // A name with an embedded NUL cannot be looked up; it is not a known host.
  int rc = host.find('\0') != std::string::npos
               ? EAI_NONAME
               : ::getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  if (rc != 0 || !answer) {
    if (answer) ::freeaddrinfo(answer);
    int error = rc != 0 ? TranslateResolverError(rc) : WsaError::HostNotFound;
    SetLastError(error);
    RaiseSocketFailure(error);
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(answer);
  return text;
}

bool TIdStack::IsIPv6Literal(const std::string& text) {
  in6_addr address;
  return text.find(':') != std::string::npos && text.find('\0') == std::string::npos &&
         ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::string TIdStack::IPv6Bytes(const std::string& text) {
  in6_addr address;
  if (!IsIPv6Literal(text) || ::inet_pton(AF_INET6, text.c_str(), &address) != 1) return {};
  return std::string(reinterpret_cast<const char*>(&address), sizeof address);
}

int TIdStack::FamilyOf(const std::string& ip) {
  return IsIPv6Literal(ip) ? AF_INET6 : AF_INET;
}

std::vector<std::string> TIdStack::ResolveAddresses(const std::string& host) {
  if (host.size() == 9 && strncasecmp(host.c_str(), "LOCALHOST", 9) == 0) return {"127.0.0.1"};
  if (IsDottedIPv4(host)) return {host};
  char text[INET6_ADDRSTRLEN] = {};
  if (in6_addr literal; IsIPv6Literal(host) && ::inet_pton(AF_INET6, host.c_str(), &literal) == 1) {
    ::inet_ntop(AF_INET6, &literal, text, sizeof text);
    return {text};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  // A name with an embedded NUL cannot be looked up, and one with a zone index names an interface
  // of this machine, which a relay does not reach by: neither is a known host.
  const bool unusable = host.find('\0') != std::string::npos || host.find('%') != std::string::npos;
  int rc = unusable ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = rc == 0 ? answer : nullptr; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text,
                  sizeof text);
    } else if (entry->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    bool seen = false;
    for (const std::string& known : addresses) seen = seen || known == text;
    if (!seen) addresses.emplace_back(text);
  }
  if (answer) ::freeaddrinfo(answer);
  if (addresses.empty()) {
    int error = rc != 0 ? TranslateResolverError(rc) : WsaError::HostNotFound;
    SetLastError(error);
    RaiseSocketFailure(error);
  }
  return addresses;
}

uint16_t TIdStack::HostToNetShort(uint16_t value) {
  return htons(value);
}

uint32_t TIdStack::HostToNetLong(uint32_t value) {
  return htonl(value);
}

uint32_t TIdStack::NetToHostLong(uint32_t value) {
  return ntohl(value);
}
