#pragma once
// The socket layer: one per-process stack object and the helpers every socket call goes through.
// Failures are reported in Windows Sockets numbers (errno and resolver failures are mapped in one
// place), and raised as the exceptions of the message table.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/IdWsaError.h"

// The program starts the stack once, before any socket is made, and stops it at its end: a
// resident process keeps it for every request it serves.
class TIdStack {
 public:
  // Starting the stack prepares the process for socket use; a failure raises
  // EIdStackInitializationFailed.
  TIdStack();
  ~TIdStack();
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;

  // How many stack objects have been started in this process.
  static int StartCount();

  // A system error number (errno on POSIX) or a resolver failure in Windows Sockets numbering.
  static int TranslateErrno(int error);
  static int TranslateResolverError(int gai_error);
  // The last socket error of the calling thread, in Windows Sockets numbering.
  static int LastError();
  static void SetLastError(int error_number);

  // For a failed call (result -1): raise EIdSocketError for LastError(), unless that number is in
  // `tolerated`, in which case return true. For any other result return false.
  static bool CheckResult(int result, std::initializer_list<int> tolerated = {});
  [[noreturn]] static void RaiseSocketFailure(int error_number);

  // Four parts separated by "." that are each a whole number from 0 to 255.
  static bool IsDottedIPv4(const std::string& text);
  // "LOCALHOST" in any case gives 127.0.0.1; a dotted address comes back unchanged; anything
  // else is looked up by name and the first IPv4 address is returned. A failed lookup raises
  // EIdSocketError (11001 for an unknown name).
  static std::string ResolveHostName(const std::string& host);
  // An IPv6 address as text, without brackets and without a zone index.
  static bool IsIPv6Literal(const std::string& text);
  // A literal address of either family (no name lookup needed).
  static bool IsIPLiteral(const std::string& text) {
    return IsDottedIPv4(text) || IsIPv6Literal(text);
  }
  // The 16 bytes of an IPv6 literal in network order; empty for anything else.
  static std::string IPv6Bytes(const std::string& text);
  // The literal of 4 (IPv4) or 16 (IPv6, in its canonical spelling) address bytes in network
  // order; empty for any other length.
  static std::string AddressText(std::string_view bytes);
  // The address family (AF_INET or AF_INET6) that a literal address belongs to; AF_INET for
  // anything else, which is what an empty local address means.
  static int FamilyOf(const std::string& ip);
  // The address a connect goes to: an IPv4-mapped IPv6 literal (::ffff:A.B.C.D) as the IPv4
  // address it carries, since Windows makes IPv6 sockets IPv6-only and would not reach it; any
  // other address as it is.
  static std::string ConnectAddress(const std::string& ip);
  // Every address of a host, of both families, in the order the system's address selection puts
  // them: "LOCALHOST" gives 127.0.0.1, a literal address gives itself (an IPv6 one in its
  // canonical spelling), and anything else is looked up once by name. A zone index ("%eth0") is
  // not accepted. A failed lookup raises EIdSocketError (11001 for an unknown name).
  static std::vector<std::string> ResolveAddresses(const std::string& host);

  static uint16_t HostToNetShort(uint16_t value);
  static uint32_t HostToNetLong(uint32_t value);
  static uint32_t NetToHostLong(uint32_t value);
};

// The stack the program started first and has not stopped yet, or nullptr.
TIdStack* GStack();
