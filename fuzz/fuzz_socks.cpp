// The SOCKS server's replies: the first byte chooses the version and the authentication, the
// rest is what the proxy answers.
#include <string>

#include "FuzzCommon.h"
#include "FuzzServer.h"
#include "rtl/Exception.h"
#include "transport/IdTCPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = fuzz::TakeByte(data, size);
  fuzz::ServedInput served(data, size);
  TIdTCPClient client;
  client.Host = "127.0.0.1";  // SOCKS 4 resolves it itself; a dotted address needs no lookup
  client.Port = 8080;
  TSocksInfo& socks = client.SocksInfo();
  static constexpr TSocksVersion versions[] = {svSocks4, svSocks4A, svSocks5, svSocks5};
  socks.Version = versions[selector & 3];
  socks.Authentication = (selector & 4) ? saUsernamePassword : saNoAuthentication;
  socks.UserID = "user";
  socks.Password = "secret";
  socks.Host = "127.0.0.1";
  socks.Port = served.Port();
  try {
    client.OpenConnection();
    // What follows the reply is the destination's data.
    (void)client.ReadAvailable();
  } catch (const Exception&) {
  }
  return 0;
}
