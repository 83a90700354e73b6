#pragma once
// SOCKS settings of a TCP client and the exchange that makes a SOCKS 4, 4A or 5 server connect on
// to the client's destination.
#include <cstdint>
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

class TIdTCPClient;
// Runs over a connection already open to the SOCKS server; asks it to connect on to the client's
// Host and Port. Raises the EIdSocksError kinds (and connection errors where the exchange says).
void NegotiateSocks(TIdTCPClient& client);
