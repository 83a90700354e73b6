/*
 * Starts and stops the process's socket use and turns socket failures into exceptions. Names and
 * addresses pass through the static helpers: literals are recognised first and answered without a
 * lookup, and only other names reach IdSocketOS::Resolve. A failing lookup records its number as
 * the last error before raising it, so LastError agrees with the exception. The static helpers
 * touch no member data; the file's own state is the start counter and the pointer behind GStack.
 */
#include "sockets/IdStack.h"

#include <bit>
#include <cstring>

#include "rtl/SysUtils.h"
#include "sockets/IdAddressText.h"
#include "sockets/IdSocketOS.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"

namespace {

// Counts successful starts and is not lowered when a stack ends.
int start_count = 0;
// Points to a stack without owning it. When that stack ends this becomes null, even if another one
// is still alive, and the next one constructed takes the place.
TIdStack* started = nullptr;
bool IsLocalHostName(const std::string& host) {
  // The length test comes first, so other names are not converted; "localhost." with a final dot
  // has 10 characters and is looked up like any name.
  return host.size() == 9 && UpperCaseAscii(host) == "LOCALHOST";
}

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

}  // namespace

TIdStack::TIdStack() {
  // Throwing here leaves the counter and the pointer untouched, and since the destructor does not
  // run for an object whose constructor threw, a failed start is not followed by Cleanup.
  if (const int error = IdSocketOS::Startup(); error != 0)
    throw EIdStackInitializationFailed(IdResourceStrings::SocketErrorMessage(error));
  ++start_count;
  if (started == nullptr) started = this;
}

TIdStack::~TIdStack() {
  IdSocketOS::Cleanup();
  if (started == this) started = nullptr;
}

TIdStack* GStack() {
  return started;
}

int TIdStack::StartCount() {
  return start_count;
}

int TIdStack::TranslateErrno(int error) {
  return IdSocketOS::TranslateError(error);
}

int TIdStack::TranslateResolverError(int gai_error) {
  return IdSocketOS::TranslateResolverError(gai_error);
}

int TIdStack::LastError() {
  return IdSocketOS::LastError();
}

void TIdStack::SetLastError(int error_number) {
  IdSocketOS::SetLastError(error_number);
}

// Only -1 counts as failure. Call it right after the socket call, before something else changes
// the last error. If WouldBlock is tolerated and recorded, the answer is true; with an empty list
// the same failure raises.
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
  return IdAddressText::IsDottedIPv4(text);
}

std::string TIdStack::ResolveHostName(const std::string& host) {
  if (IsLocalHostName(host)) return "127.0.0.1";
  if (IsDottedIPv4(host)) return host;
  std::vector<std::string> addresses;
  // A name with an embedded NUL cannot be looked up; it is not a known host.
  int error = host.find('\0') != std::string::npos ? WsaError::HostNotFound
                                                   : IdSocketOS::Resolve(host, true, addresses);
  // A lookup can succeed and still yield no usable address; treating that as an unknown host
  // guarantees that front() has an element.
  if (error == 0 && addresses.empty()) error = WsaError::HostNotFound;
  if (error != 0) {
    SetLastError(error);
    RaiseSocketFailure(error);
  }
  return addresses.front();
}

bool TIdStack::IsIPv6Literal(const std::string& text) {
  uint8_t bytes[16];
  // The parser reads a C string and would stop at a NUL, taking "::1" followed by a NUL and more
  // text for "::1"; the search for NUL rules that out.
  return text.find(':') != std::string::npos && text.find('\0') == std::string::npos &&
         IdSocketOS::ParseIPv6(text, bytes);
}

std::string TIdStack::IPv6Bytes(const std::string& text) {
  uint8_t bytes[16];
  if (!IsIPv6Literal(text) || !IdSocketOS::ParseIPv6(text, bytes)) return {};
  // The explicit length matters because address bytes are often zero.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string TIdStack::AddressText(std::string_view bytes) {
  if (bytes.size() == 4) {
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      // char may be signed, so without the cast the byte 0xC0 could print as -64 instead of 192.
      text += std::to_string(static_cast<uint8_t>(bytes[i]));
    }
    return text;
  }
  if (bytes.size() != 16) return {};
  uint8_t address[16];
  std::memcpy(address, bytes.data(), sizeof address);
  return IdSocketOS::FormatIPv6(address);
}

int TIdStack::FamilyOf(const std::string& ip) {
  return IsIPv6Literal(ip) ? IdSocketOS::FamilyIPv6 : IdSocketOS::FamilyIPv4;
}

std::string TIdStack::ConnectAddress(const std::string& ip) {
  static constexpr char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  const std::string bytes = IPv6Bytes(ip);
  if (bytes.size() != 16 || bytes.compare(0, 12, kMappedPrefix, 12) != 0) return ip;
  return AddressText(std::string_view(bytes).substr(12));
}

std::vector<std::string> TIdStack::ResolveAddresses(const std::string& host) {
  if (IsLocalHostName(host)) return {"127.0.0.1"};
  if (IsDottedIPv4(host)) return {host};
  // Parsing and formatting again gives one spelling per address: 0:0:0:0:0:0:0:1 becomes ::1.
  if (uint8_t literal[16]; IsIPv6Literal(host) && IdSocketOS::ParseIPv6(host, literal))
    return {IdSocketOS::FormatIPv6(literal)};
  // A name with an embedded NUL cannot be looked up, and one with a zone index names an interface
  // of this machine, which a relay does not reach by: neither is a known host.
  const bool unusable = host.find('\0') != std::string::npos || host.find('%') != std::string::npos;
  std::vector<std::string> found;
  int error = unusable ? WsaError::HostNotFound : IdSocketOS::Resolve(host, false, found);
  std::vector<std::string> addresses;
  // Keeps the first of equal addresses and the system's order: A, B, A becomes A, B.
  for (std::string& address : found) {
    bool seen = false;
    for (const std::string& known : addresses) seen = seen || known == address;
    if (!seen) addresses.push_back(std::move(address));
  }
  if (addresses.empty()) {
    if (error == 0) error = WsaError::HostNotFound;
    SetLastError(error);
    RaiseSocketFailure(error);
  }
  return addresses;
}

uint16_t TIdStack::HostToNetShort(uint16_t value) {
  // 0x1234 becomes 0x123412 in int arithmetic, and the cast cuts it to 0x3412.
  return kLittleEndian ? static_cast<uint16_t>(value << 8 | value >> 8) : value;
}

// On a little-endian machine 0x01020304 becomes 0x04030201, each term moving one byte.
uint32_t TIdStack::HostToNetLong(uint32_t value) {
  return kLittleEndian
             ? (value >> 24) | (value >> 8 & 0xFF00u) | (value << 8 & 0xFF0000u) | (value << 24)
             : value;
}

uint32_t TIdStack::NetToHostLong(uint32_t value) {
  // Reversing the bytes twice restores them, so one function serves both directions.
  return HostToNetLong(value);
}
