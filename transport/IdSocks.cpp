#include "transport/IdSocks.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"

namespace {

using namespace IdResourceStrings;

// A SOCKS 4/4A request is 8 fixed bytes and 256 bytes for the user ID, the host and their NULs;
// every SOCKS 5 message fits 256 bytes (each length on the wire is one byte).
constexpr size_t kSocks4UserIDMax = 255;
constexpr size_t kSocks4ATextMax = 254;        // user ID + host, leaving room for two NULs
constexpr size_t kSocks5HostMax = 249;         // 7 fixed bytes around the host
constexpr size_t kSocks5CredentialsMax = 253;  // 3 fixed bytes around user name and password

constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kSocks4Rejected = 91;
constexpr uint8_t kSocks4NoIdentd = 92;
constexpr uint8_t kSocks4IdentMismatch = 93;

constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPass = 2;
constexpr uint8_t kMethodRefused = 255;

constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIPv6 = 4;

[[noreturn]] void RaiseSettingsError() {
  throw EIdSocksSettingsError(std::string(RSSocksSettingsError));
}

bool HasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

void AppendPort(std::string& out, int32_t port) {
  const auto value = static_cast<uint16_t>(port);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

// The four bytes of a dotted address, most significant first.
void AppendDottedAddress(std::string& out, const std::string& dotted) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = dotted.find('.', start);
    if (end == std::string::npos) end = dotted.size();
    unsigned value = 0;
    for (size_t i = start; i < end; ++i)
      value = value * 10 + static_cast<unsigned>(dotted[i] - '0');
    out += static_cast<char>(value & 0xFF);
    start = end + 1;
  }
}

void NegotiateSocks4(const TSocksInfo& info, const TIdSocksDestination& target,
                     TIdSocksChannel& channel, bool socks4a) {
  // A destination the client has checked goes by that address, so the proxy cannot resolve the
  // name again to somewhere else.
  const std::string& checked = target.CheckedAddress;
  if (!checked.empty()) socks4a = false;
  const std::string& destination = checked.empty() ? target.Host : checked;
  // The request has room for an IPv4 address only, and a 4A server resolves a name to IPv4.
  if (TIdStack::IsIPv6Literal(destination)) {
    TIdStack::SetLastError(WsaError::AddressFamilyNotSupported);
    TIdStack::RaiseSocketFailure(WsaError::AddressFamilyNotSupported);
  }
  const std::string user_id = info.UserID.substr(0, kSocks4UserIDMax);
  // Both texts end in a NUL on the wire: one inside would end the field early and let the rest
  // reach the proxy as another field, or the destination as data.
  if (HasNul(user_id)) RaiseSettingsError();
  if (socks4a && (HasNul(target.Host) || user_id.size() + target.Host.size() > kSocks4ATextMax)) {
    RaiseSettingsError();
  }

  std::string request;
  request.reserve(10 + user_id.size() + target.Host.size());
  request += '\x04';  // version
  request += '\x01';  // connect
  AppendPort(request, target.Port);
  if (socks4a) {
    request.append("\x00\x00\x00\x01", 4);  // an invalid address: the name follows
  } else {
    AppendDottedAddress(request, TIdStack::ResolveHostName(destination));
  }
  request += user_id;
  request += '\0';
  if (socks4a) {
    request += target.Host;
    request += '\0';
  }
  channel.Write(request);

  // A failed read means the proxy went away; that error is the caller's to see as it is.
  std::array<uint8_t, 8> reply{};
  channel.Read(reply.data(), static_cast<int>(reply.size()));
  switch (reply[1]) {
    case kSocks4Granted:
      return;
    case kSocks4Rejected:
      throw EIdSocksRequestFailed(std::string(RSSocksRequestFailed));
    case kSocks4NoIdentd:
      throw EIdSocksRequestServerFailed(std::string(RSSocksRequestServerFailed));
    case kSocks4IdentMismatch:
      throw EIdSocksRequestIdentFailed(std::string(RSSocksRequestIdentFailed));
    default:
      throw EIdSocksUnknownError(std::string(RSSocksUnknownError));
  }
}

// Every read of a SOCKS 5 reply: whatever goes wrong but silence, the proxy did not answer
// properly.
void ReadSocks5(TIdSocksChannel& channel, uint8_t* buffer, int count) {
  try {
    channel.Read(buffer, count);
  } catch (const EIdSocketError& e) {
    // A proxy that fell silent is a time-out like any other, not a broken answer.
    if (e.ErrorNumber == WsaError::TimedOut) throw;
    throw EIdSocksServerRespondError(std::string(RSSocksServerRespondError));
  } catch (...) {
    throw EIdSocksServerRespondError(std::string(RSSocksServerRespondError));
  }
}

[[noreturn]] void RaiseSocks5Reply(uint8_t code) {
  switch (code) {
    case 1:
      throw EIdSocksServerGeneralError(std::string(RSSocksServerGeneralError));
    case 2:
      throw EIdSocksServerPermissionError(std::string(RSSocksServerPermissionError));
    case 3:
      throw EIdSocksServerNetUnreachableError(std::string(RSSocksServerNetUnreachableError));
    case 4:
      throw EIdSocksServerHostUnreachableError(std::string(RSSocksServerHostUnreachableError));
    case 5:
      throw EIdSocksServerConnectionRefusedError(std::string(RSSocksServerConnectionRefusedError));
    case 6:
      throw EIdSocksServerTTLExpiredError(std::string(RSSocksServerTTLExpiredError));
    case 7:
      throw EIdSocksServerCommandError(std::string(RSSocksServerCommandError));
    case 8:
      throw EIdSocksServerAddressError(std::string(RSSocksServerAddressError));
    default:
      throw EIdSocksUnknownError(std::string(RSSocksUnknownError));
  }
}

void NegotiateSocks5(const TSocksInfo& info, const TIdSocksDestination& target,
                     TIdSocksChannel& channel) {
  const bool with_password = info.Authentication == saUsernamePassword;
  // Checked before the first byte goes out, so a refused setting leaves the proxy untouched.
  if (target.Host.size() > kSocks5HostMax) RaiseSettingsError();
  if (with_password && info.UserID.size() + info.Password.size() > kSocks5CredentialsMax) {
    RaiseSettingsError();
  }

  // Room for the longest reply: 5 bytes, the rest of a 255-byte name and the port.
  std::array<uint8_t, 5 + 255 + 2> reply{};

  const uint8_t method = with_password ? kMethodUserPass : kMethodNone;
  channel.Write(std::string{'\x05', '\x01', static_cast<char>(method)});
  ReadSocks5(channel, reply.data(), 2);
  if (reply[1] != method || reply[1] == kMethodRefused) {
    throw EIdSocksAuthMethodError(std::string(RSSocksAuthMethodError));
  }

  if (with_password) {
    std::string auth;
    auth.reserve(3 + info.UserID.size() + info.Password.size());
    auth += '\x01';
    auth += static_cast<char>(info.UserID.size());
    auth += info.UserID;
    auth += static_cast<char>(info.Password.size());
    auth += info.Password;
    channel.Write(auth);
    ReadSocks5(channel, reply.data(), 2);
    if (reply[1] != 0) throw EIdSocksAuthError(std::string(RSSocksAuthError));
  }

  // An address goes as its bytes, 16 for IPv6 and 4 for IPv4, whether it is the one the client
  // checked or the host as written; only a name goes as text, for the proxy to resolve.
  const std::string& checked = target.CheckedAddress;
  const std::string& destination = checked.empty() ? target.Host : checked;
  std::string request;
  request.reserve(7 + target.Host.size());
  request.append("\x05\x01\x00", 3);
  if (const std::string address = TIdStack::IPv6Bytes(destination); !address.empty()) {
    request += static_cast<char>(kAddrIPv6);
    request += address;
  } else if (TIdStack::IsDottedIPv4(destination)) {
    request += static_cast<char>(kAddrIPv4);
    AppendDottedAddress(request, destination);
  } else {
    request += static_cast<char>(kAddrDomain);
    request += static_cast<char>(target.Host.size());
    request += target.Host;
  }
  AppendPort(request, target.Port);
  channel.Write(request);

  ReadSocks5(channel, reply.data(), 5);
  if (reply[1] != 0) RaiseSocks5Reply(reply[1]);

  // Consume the bound address and port so that the next byte read is the destination's.
  int rest = 2;
  switch (reply[3]) {
    case kAddrIPv4:
      rest = 3 + 2;
      break;
    case kAddrDomain:
      rest = reply[4] + 2;
      break;
    case kAddrIPv6:
      rest = 15 + 2;
      break;
    default:
      break;
  }
  ReadSocks5(channel, reply.data() + 5, rest);
}

}  // namespace

void NegotiateSocks(const TSocksInfo& info, const TIdSocksDestination& destination,
                    TIdSocksChannel& channel) {
  switch (info.Version) {
    case svSocks4:
      NegotiateSocks4(info, destination, channel, false);
      break;
    case svSocks4A:
      NegotiateSocks4(info, destination, channel, true);
      break;
    case svSocks5:
      NegotiateSocks5(info, destination, channel);
      break;
    case svNoSocks:
      break;
  }
}
