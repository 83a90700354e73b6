// The built program fetching https:// addresses from real nginx with TLS, its certificates
// issued at test time by a throwaway CA that the program trusts through SSL_CERT_FILE (or
// SSL_CERT_DIR), as a web server would set them for it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "CgiHost.h"
#include "RealServers.h"
#include "TestUtil.h"
#include "TlsServers.h"
#include "relay/Pages.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string Reversed(const std::string& s) {
  return std::string(s.rbegin(), s.rend());
}

class RelayWithTlsNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = PatternBytes(5 * 1024 * 1024 + 321, 13);
    root_.Write("dir/big.html", file_);
    root_.Write("secure.txt", "over TLS\n");
    root_.Write("plain.txt", "in the clear\n");
    root_.Write("private.txt", "members only\n");
    const TestPki::Issued certificate = pki_.Issue("server", "IP:127.0.0.1, DNS:localhost");
    // One nginx: the TLS server and a plain one beside it, each redirecting to the other.
    NginxTlsOptions options;
    options.port = FreePort();
    plain_port_ = FreePort();
    options.certificate = certificate.certificate;
    options.key = certificate.key;
    // /private.txt over TLS wants alice's Basic credentials; over the plain server it refuses
    // any credentials at all, so a redirect there shows whether they were dropped.
    options.extra_locations =
        "location = /to-plain { return 301 " + PlainUrl("/plain.txt") +
        "; }\n    location = /private.txt { if ($http_authorization != \"Basic YWxpY2U6czNjcmV0\") "
        "{ return 401; } }\n    location = /to-plain-private { return 301 " +
        PlainUrl("/private.txt") + "; }";
    options.extra_servers =
        "  server {\n    listen 127.0.0.1:" + std::to_string(plain_port_) + ";\n    root " +
        root_.Path() + ";\n    location = /to-secure { return 301 https://localhost:" +
        std::to_string(options.port) +
        "/secure.txt; }\n    location = /private.txt { if ($http_authorization) "
        "{ return 403; } }\n  }\n";
    origin_ = std::make_unique<NginxTlsOrigin>(root_.Path(), options);
  }

  std::string PlainUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plain_port_) + path;
  }
  std::map<std::string, std::string> TrustTestCa() const {
    return {{"SSL_CERT_FILE", pki_.CaFile()}};
  }

  TestPki pki_;
  TempDir root_;
  std::string file_;
  int plain_port_ = 0;
  std::unique_ptr<NginxTlsOrigin> origin_;
};

TEST_F(RelayWithTlsNginx, FileComesOutByteForByteWithItsType) {
  // A trust store in a directory, as SSL_CERT_DIR names one: the CA under its hash name.
  TempDir store;
  RunOpenssl({"x509", "-in", pki_.CaFile(), "-out", store.File("ca.pem")}, store.File("log"));
  RunOpenssl({"rehash", store.Path()}, store.File("log"));
  const std::string url = origin_->Url("/dir/big.html");
  const struct {
    std::string name, query;
    std::map<std::string, std::string> environment;
  } cases[] = {
      {"plain address", url, TrustTestCa()},
      {"reversed address", Reversed(url), TrustTestCa()},
      {"upper-case scheme and a name",
       "HTTPS://localhost:" + std::to_string(origin_->Port()) + "/dir/big.html", TrustTestCa()},
      {"trust store directory", url, {{"SSL_CERT_DIR", store.Path()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunRelay(c.query, 30s, c.environment);
    EXPECT_EQ(r.exit_code, 0);
    auto [head, body] = SplitResponse(r.out);
    EXPECT_EQ(head, "Content-Type: text/html\r\nContent-Length: " + std::to_string(file_.size()) +
                        "\r\nContent-Disposition: inline; filename=\"big.html\"\r\n\r\n");
    EXPECT_EQ(body.size(), file_.size());
    EXPECT_TRUE(body == file_) << "body differs from the file";
  }
}

TEST_F(RelayWithTlsNginx, MissingFileGivesTheInformationPage) {
  const std::string url = origin_->Url("/nothing-here");
  RunResult r = RunRelay(url, 30s, TrustTestCa());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Pages::HttpInformationError(404, url, "404 Not Found"));
}

TEST_F(RelayWithTlsNginx, RedirectsAreFollowedBetweenSchemes) {
  RunResult to_secure = RunRelay(PlainUrl("/to-secure"), 30s, TrustTestCa());
  EXPECT_EQ(to_secure.out,
            "Content-Type: text/plain\r\nContent-Length: 9\r\n"
            "Content-Disposition: inline; filename=\"secure.txt\"\r\n\r\nover TLS\n");
  RunResult to_plain = RunRelay(origin_->Url("/to-plain"), 30s, TrustTestCa());
  EXPECT_EQ(to_plain.out,
            "Content-Type: text/plain\r\nContent-Length: 13\r\n"
            "Content-Disposition: inline; filename=\"plain.txt\"\r\n\r\nin the clear\n");
}

// The user information of an https:// address reaches its own server as Basic credentials, and
// not the server of a redirect to another scheme.
TEST_F(RelayWithTlsNginx, UserInformationGoesOnlyToTheOriginItNames) {
  const std::string head =
      "Content-Type: text/plain\r\nContent-Length: 13\r\n"
      "Content-Disposition: inline; filename=\"private.txt\"\r\n\r\n";
  RunResult r =
      RunRelay(origin_->Url("/private.txt", "alice:s3cret@127.0.0.1"), 30s, TrustTestCa());
  EXPECT_EQ(r.out, head + "members only\n");
  EXPECT_EQ(r.err, "");
  r = RunRelay(origin_->Url("/to-plain-private", "alice:s3cret@127.0.0.1"), 30s, TrustTestCa());
  EXPECT_EQ(r.out, head + "members only\n");
  EXPECT_EQ(r.err, "");
  const std::string without = origin_->Url("/private.txt");
  r = RunRelay(without, 30s, TrustTestCa());
  EXPECT_EQ(r.out, Pages::HttpInformationError(401, without, "401 Unauthorized"));
}

// Each refusal ends in the information page naming the failure, and nothing of the server's
// content is relayed.
TEST(RelayHttpsRefusals, ServersThatCannotBeTrustedGetTheirPage) {
  TestPki pki;
  TestPki other_ca;
  TempDir root;
  root.Write("secret.txt", "must not be relayed\n");
  struct Case {
    std::string name;
    TestPki::Issued certificate;
    std::string host;  // in the address
    std::string protocols;
    std::string ciphers;
    std::string result;
  };
  const Case cases[] = {
      {"untrusted CA", other_ca.Issue("stranger", "IP:127.0.0.1, DNS:localhost"), "127.0.0.1",
       "TLSv1.2 TLSv1.3", "",
       "TLS: certificate verify failed: unable to get local issuer certificate"},
      {"wrong host name", pki.Issue("elsewhere", "DNS:elsewhere.example, IP:127.0.0.1"),
       "localhost", "TLSv1.2 TLSv1.3", "", "TLS: certificate verify failed: hostname mismatch"},
      {"expired", pki.Issue("expired", "IP:127.0.0.1, DNS:localhost", -1), "127.0.0.1",
       "TLSv1.2 TLSv1.3", "", "TLS: certificate verify failed: certificate has expired"},
      // Debian's OpenSSL speaks TLS 1.0 only at security level 0; checked below.
      {"TLS 1.0 only", pki.Issue("old", "IP:127.0.0.1, DNS:localhost"), "127.0.0.1", "TLSv1",
       "DEFAULT:@SECLEVEL=0", "TLS: handshake failed: tlsv1 alert protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NginxTlsOptions options;
    options.certificate = c.certificate.certificate;
    options.key = c.certificate.key;
    options.protocols = c.protocols;
    options.ciphers = c.ciphers;
    NginxTlsOrigin origin(root.Path(), options);
    if (c.protocols == "TLSv1") {
      // The server really speaks TLS 1.0 to a client that allows it.
      CommandResult check = RunCommand(
          {"sh", "-c",
           "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(origin.Port()) +
               " -tls1 -cipher DEFAULT:@SECLEVEL=0 2>&1 | grep -q 'Protocol *: TLSv1$'"},
          "/dev/null", 30s);
      ASSERT_EQ(check.exit_code, 0) << "nginx does not speak TLS 1.0 here";
    }
    const std::string url = origin.Url("/secret.txt", c.host);
    RunResult r = RunRelay(url, 30s, {{"SSL_CERT_FILE", pki.CaFile()}});
    EXPECT_EQ(r.exit_code, 0);
    // A server that cannot be trusted is a bad gateway; the error log says why, too.
    EXPECT_EQ(r.out, Pages::HttpInformationError(502, url, c.result));
    EXPECT_EQ(r.err, "tarnwick: " + url + ": head: " + c.result + "\n");
  }
  // A server that answers in plain HTTP on the address's port.
  NginxOrigin plain(root.Path());
  const std::string url = "https://127.0.0.1:" + std::to_string(plain.Port()) + "/secret.txt";
  RunResult r = RunRelay(url, 30s, {{"SSL_CERT_FILE", pki.CaFile()}});
  EXPECT_EQ(r.out,
            Pages::HttpInformationError(502, url, "TLS: handshake failed: wrong version number"));
}

}  // namespace
