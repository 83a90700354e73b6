// The SOCKS server's replies: the first byte chooses the version and the authentication, the
// rest is what the proxy answers, read from the input as from the connection (a read beyond its
// end fails as a closed connection does).
#include <cstring>
#include <string>

#include "FuzzCommon.h"
#include "rtl/Exception.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdSocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = fuzz::TakeByte(data, size);
  TSocksInfo socks;
  static constexpr TSocksVersion versions[] = {svSocks4, svSocks4A, svSocks5, svSocks5};
  socks.Version = versions[selector & 3];
  socks.Authentication = (selector & 4) ? saUsernamePassword : saNoAuthentication;
  socks.UserID = "user";
  socks.Password = "secret";
  // SOCKS 4 resolves the destination itself; a dotted address needs no lookup.
  const TIdSocksDestination destination{"127.0.0.1", 8080, ""};
  size_t read = 0;
  TIdSocksChannel channel{[](const std::string&) {},
                          [&](uint8_t* buffer, int count) {
                            if (count < 0 || size - read < static_cast<size_t>(count))
                              throw EIdConnClosedGracefully(
                                  std::string(IdResourceStrings::RSConnectionClosedGracefully));
                            std::memcpy(buffer, data + read, static_cast<size_t>(count));
                            read += static_cast<size_t>(count);
                          }};
  try {
    NegotiateSocks(socks, destination, channel);
  } catch (const Exception&) {
  }
  return 0;
}
