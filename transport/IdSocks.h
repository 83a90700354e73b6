#pragma once
// SOCKS settings of a TCP client and the exchange that makes a SOCKS 4, 4A or 5 server connect on
// to the client's destination.
#include <cstdint>
#include <functional>
#include <string>

enum class TSocksVersion : uint8_t { svNoSocks = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };
using enum TSocksVersion;
enum class TSocksAuthentication : uint8_t { saNoAuthentication = 0, saUsernamePassword = 1 };
using enum TSocksAuthentication;

class TSocksInfo {
 public:
  TSocksAuthentication Authentication = saNoAuthentication;
  std::string Host;
  std::string Password;
  int32_t Port = 0;
  std::string UserID;
  TSocksVersion Version = svNoSocks;

  void CopySocksInfo(const TSocksInfo& source) { *this = source; }
};

// The bytes to and from the SOCKS server: a connection already open to it, or anything else that
// reads and writes (the fuzz target reads its input).
struct TIdSocksChannel {
  std::function<void(const std::string& bytes)> Write;
  // Exactly count bytes; a failure raises as the connection does.
  std::function<void(uint8_t* buffer, int count)> Read;
};

// Where the proxy is asked to connect on to.
struct TIdSocksDestination {
  std::string Host;  // as the client was given it
  int32_t Port = 0;
  // The address the destination was checked at, empty when none was: the proxy is asked for it
  // instead of the name.
  std::string CheckedAddress;
};

// Asks the SOCKS server at the other end of `channel` to connect on to `destination`. Raises the
// EIdSocksError kinds (and connection errors where the exchange says).
void NegotiateSocks(const TSocksInfo& info, const TIdSocksDestination& destination,
                    TIdSocksChannel& channel);
