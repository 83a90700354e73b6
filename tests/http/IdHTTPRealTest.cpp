// The HTTP client with the TLS intercept against real servers from Debian: nginx with TLS as the
// origin, reached directly, through tinyproxy's CONNECT tunnel and through dante (SOCKS 5).
#include <gtest/gtest.h>

#include <string>

#include "SocksServers.h"
#include "TestUtil.h"
#include "TlsServers.h"
#include "http/IdHTTP.h"
#include "rtl/Classes.h"
#include "transport/IdTLSIntercept.h"

namespace {

using namespace testing_support;

// Fetches one file over TLS by three routes and compares it byte for byte. The origin, its
// certificate and both proxies are started once and shared by the cases, while the client and its
// intercept are made anew for each, so no case can ride on a connection left by another.
TEST(HTTPClientOverTls, GetsTheSameFileDirectlyThroughATunnelAndThroughSocks) {
  TestPki pki;
  TempDir root;
  const std::string file = PatternBytes(3 * 1024 * 1024 + 77, 21);
  root.Write("file.bin", file);
  const TestPki::Issued certificate = pki.Issue("server", "IP:127.0.0.1, DNS:localhost");
  NginxTlsOptions options;
  options.certificate = certificate.certificate;
  options.key = certificate.key;
  NginxTlsOrigin origin(root.Path(), options);
  TinyproxyServer tinyproxy;
  DanteProxy dante;

  enum class Route { kDirect, kConnectTunnel, kSocks5 };
  const struct {
    const char* name;
    Route route;
    std::string host;
  } cases[] = {
      {"direct", Route::kDirect, "127.0.0.1"},
      {"tinyproxy CONNECT", Route::kConnectTunnel, "localhost"},
      {"dante SOCKS 5", Route::kSocks5, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, which is given a pointer to it, so it is destroyed after the
    // client.
    TIdTLSIntercept intercept;
    intercept.TrustFile = pki.CaFile();
    TIdHTTP http;
    http.SetIntercept(&intercept);
    if (c.route == Route::kConnectTunnel) {
      http.Request().ProxyServer = "127.0.0.1";
      http.Request().ProxyPort = tinyproxy.Port();
    } else if (c.route == Route::kSocks5) {
      TSocksInfo socks;
      socks.Version = svSocks5;
      socks.Host = "127.0.0.1";
      socks.Port = dante.Port();
      http.SetSocksInfo(socks);
    }
    const std::string url = origin.Url("/file.bin", c.host);
    TMemoryStream body;
    // HEAD, then GET, as the relay asks: the second request reuses the channel.
    http.Head(url);
    http.Get(url, body);
    EXPECT_EQ(http.ResponseCode(), 200);
    EXPECT_TRUE(intercept.Established());
    // ASSERT stops here on a wrong length, before that many bytes are read from memory.
    ASSERT_EQ(body.Size(), static_cast<int64_t>(file.size()));
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing two strings of 3
    // MiB.
    EXPECT_TRUE(std::string(body.MemoryPrefix(body.Size()), file.size()) == file)
        << "body differs from the file";
    http.CloseConnection();
  }
  // The file would arrive intact without the proxy too, so the proxy's own log has to show that
  // the tunnel was used.
  EXPECT_NE(tinyproxy.Log().find("CONNECT"), std::string::npos) << tinyproxy.Log();
}

}  // namespace
