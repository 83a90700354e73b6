// HTTP through real SOCKS proxies from Debian: dante (SOCKS 4 and 5) and microsocks (SOCKS 5 with
// a user name and password), each reaching a loopback nginx and returning its file byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/IdHTTP.h"
#include "rtl/Classes.h"
#include "sockets/IdSocketHandle.h"
#include "support/IdException.h"
#include "support/PrivateNetwork.h"
#include "support/RealServers.h"
#include "support/SocksServers.h"
#include "support/TestUtil.h"

namespace {

using namespace testing_support;

enum class Proxy { kDante, kMicrosocks };

struct ProxyCase {
  const char* name;
  Proxy proxy;
  TSocksVersion version;
  TSocksAuthentication auth;
  std::string host;  // the origin as the URL names it
};

constexpr const char* kUser = "tarnwick";
constexpr const char* kPassword = "s3cret-Pw";

// Starts the case's proxy and returns its port; the proxy lives as long as `holder`.
int StartProxy(Proxy proxy, std::shared_ptr<void>& holder) {
  if (proxy == Proxy::kDante) {
    auto dante = std::make_shared<DanteProxy>();
    holder = dante;
    return dante->Port();
  }
  auto micro = std::make_shared<MicrosocksProxy>(kUser, kPassword);
  holder = micro;
  return micro->Port();
}

TEST(SocksReal, HttpGetThroughEachProxyReturnsTheBodyByteForByte) {
  TempDir root;
  // Larger than one receive block, so the body crosses the proxy in many pieces.
  const std::string body = PatternBytes(300 * 1024 + 7);
  root.Write("file.bin", body);
  NginxOrigin origin(root.Path());

  const std::vector<ProxyCase> cases = {
      // SOCKS 4 resolves the destination itself: LOCALHOST becomes 127.0.0.1.
      {"dante socks4", Proxy::kDante, svSocks4, saNoAuthentication, "LOCALHOST"},
      {"dante socks5", Proxy::kDante, svSocks5, saNoAuthentication, "127.0.0.1"},
      {"microsocks socks5 with user name and password", Proxy::kMicrosocks, svSocks5,
       saUsernamePassword, "127.0.0.1"},
  };
  for (const ProxyCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<void> proxy;
    const int proxy_port = StartProxy(tc.proxy, proxy);

    TIdHTTP http;
    TSocksInfo info;
    info.Version = tc.version;
    info.Authentication = tc.auth;
    info.Host = "127.0.0.1";
    info.Port = proxy_port;
    info.UserID = kUser;
    info.Password = kPassword;
    http.SetSocksInfo(info);
    // Where the connection went, seen when it is ready for HTTP: the proxy, not the origin.
    int connected_to = 0;
    http.OnConnected = [&](TComponent*) { connected_to = http.Socket().RemotePort(); };
    TStringStream stream;
    const std::string url = "http://" + tc.host + ":" + std::to_string(origin.Port()) + "/file.bin";
    try {
      http.Get(url, stream);
    } catch (const EIdException& e) {
      ADD_FAILURE() << e.ClassName() << ": " << e.Message();
    }
    EXPECT_EQ(http.ResponseCode(), 200);
    EXPECT_EQ(connected_to, proxy_port);
    const std::string got = stream.DataString();
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "body differs";
  }
}

// The destination goes to the proxy as its 16 bytes; the proxy itself is reached over IPv4.
TEST(SocksReal, MicrosocksReachesAnIPv6Origin) {
  EnterPrivateNetwork();
  TempDir root;
  const std::string body = PatternBytes(200 * 1024 + 3, 4);
  root.Write("file.bin", body);
  NginxOrigin origin(root.Path(), "", {"::1"});
  MicrosocksProxy proxy;
  TIdHTTP http;
  TSocksInfo info;
  info.Version = svSocks5;
  info.Host = "127.0.0.1";
  info.Port = proxy.Port();
  http.SetSocksInfo(info);
  TStringStream stream;
  try {
    http.Get("http://[::1]:" + std::to_string(origin.Port()) + "/file.bin", stream);
  } catch (const EIdException& e) {
    ADD_FAILURE() << e.ClassName() << ": " << e.Message() << "\n" << proxy.Log();
  }
  EXPECT_EQ(http.ResponseCode(), 200);
  EXPECT_EQ(http.Socket().RemoteIP(), "127.0.0.1");
  EXPECT_TRUE(stream.DataString() == body) << "body differs";
}

TEST(SocksReal, WrongPasswordIsRefusedByMicrosocks) {
  MicrosocksProxy proxy(kUser, kPassword);
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = 9;
  client.SocksInfo().Version = svSocks5;
  client.SocksInfo().Authentication = saUsernamePassword;
  client.SocksInfo().Host = "127.0.0.1";
  client.SocksInfo().Port = proxy.Port();
  client.SocksInfo().UserID = kUser;
  client.SocksInfo().Password = "wrong";
  std::string class_name, message;
  try {
    client.OpenConnection();
  } catch (const EIdException& e) {
    class_name = e.ClassName();
    message = e.Message();
  }
  EXPECT_EQ(class_name, "EIdSocksAuthError");
  EXPECT_EQ(message, "Authentication error to socks server.");
  client.CloseConnection();
}

}  // namespace
