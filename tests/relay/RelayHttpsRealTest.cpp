// The built program fetching https:// addresses from real nginx with TLS, its certificates
// issued at test time by a throwaway CA that the program trusts through SSL_CERT_FILE (or
// SSL_CERT_DIR), as a web server would set them for it.
//
// Built a second time with TARNWICK_WINDOWS_PROGRAM, the same tests run the Windows build under
// Wine. Wine's TLS matches no IP address in a certificate, so every address there names the host;
// its crypt32 checks no ECDSA signature on a certificate, so the CA's key is RSA there.
#include <gtest/gtest.h>

#include <filesystem>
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

#ifdef TARNWICK_WINDOWS_PROGRAM
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The host the addresses name: an address literal wherever the platform's TLS can match one.
const std::string kHost = kWindows ? "localhost" : "127.0.0.1";
constexpr TestPki::CaKey kCaKey = kWindows ? TestPki::CaKey::kRsa : TestPki::CaKey::kEc;

// Runs the program under test as RunRelay runs the built relay.
RunResult Relay(const std::string& query, const std::map<std::string, std::string>& environment) {
  RelayRun run;
  run.query_string = query;
  run.limit = 60s;
  run.extra_env = environment;
#ifdef TARNWICK_WINDOWS_PROGRAM
  if (!std::filesystem::exists(TARNWICK_WINDOWS_PROGRAM))
    throw std::runtime_error(TARNWICK_WINDOWS_PROGRAM " is missing: `make windows-test-build`");
  run.program = TARNWICK_WINDOWS_PROGRAM;
  run.wrapper = {"/bin/bash", TARNWICK_SOURCE_DIR "/scripts/wine-run.sh"};
  // The first Wine program of a network namespace makes its prefix, which takes a minute or
  // more: once, outside the runs' limit.
  static const bool wine_ready = [&] {
    std::vector<std::string> command = run.wrapper;
    command.insert(command.end(), {"cmd", "/c", "exit"});
    return RunCommand(command, "/dev/null", 300s).exit_code == 0;
  }();
  if (!wine_ready) throw std::runtime_error("Wine did not start: scripts/wine-run.sh");
#endif
  return RunRelay(run);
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

  TestPki pki_{kCaKey};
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
  // A bundle whose first certificate is another CA's: every one of the file is trusted.
  TestPki other(kCaKey);
  const std::string bundle =
      store.Write("bundle.pem", ReadFile(other.CaFile()) + "\n" + ReadFile(pki_.CaFile()));
  const std::string url = origin_->Url("/dir/big.html", kHost);
  const struct {
    std::string name, query;
    std::map<std::string, std::string> environment;
  } cases[] = {
      {"plain address", url, TrustTestCa()},
      {"reversed address", Reversed(url), TrustTestCa()},
      {"upper-case scheme and a name",
       "HTTPS://localhost:" + std::to_string(origin_->Port()) + "/dir/big.html", TrustTestCa()},
      {"trust store directory", url, {{"SSL_CERT_DIR", store.Path()}}},
      {"trusted CA second in its file", url, {{"SSL_CERT_FILE", bundle}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Relay(c.query, c.environment);
    EXPECT_EQ(r.exit_code, 0);
    if (kWindows && c.environment.count("SSL_CERT_DIR") != 0) {
      // A certificate directory means nothing on Windows: the system's store is trusted.
      EXPECT_EQ(
          r.out,
          Pages::HttpInformationError(
              502, url, "TLS: certificate verify failed: unable to get local issuer certificate"));
      continue;
    }
    auto [head, body] = SplitResponse(r.out);
    EXPECT_EQ(head, "Content-Type: text/html\r\nContent-Length: " + std::to_string(file_.size()) +
                        "\r\nContent-Disposition: inline; filename=\"big.html\"\r\n" +
                        NginxFileLines(root_.File("dir/big.html")) + "\r\n");
    EXPECT_EQ(body.size(), file_.size());
    EXPECT_TRUE(body == file_) << "body differs from the file";
  }
}

TEST_F(RelayWithTlsNginx, MissingFileGivesTheInformationPage) {
  const std::string url = origin_->Url("/nothing-here", kHost);
  RunResult r = Relay(url, TrustTestCa());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Pages::HttpInformationError(404, url, "404 Not Found"));
}

TEST_F(RelayWithTlsNginx, RedirectsAreFollowedBetweenSchemes) {
  RunResult to_secure = Relay(PlainUrl("/to-secure"), TrustTestCa());
  EXPECT_EQ(to_secure.out,
            "Content-Type: text/plain\r\nContent-Length: 9\r\n"
            "Content-Disposition: inline; filename=\"secure.txt\"\r\n" +
                NginxFileLines(root_.File("secure.txt")) + "\r\nover TLS\n");
  RunResult to_plain = Relay(origin_->Url("/to-plain", kHost), TrustTestCa());
  EXPECT_EQ(to_plain.out,
            "Content-Type: text/plain\r\nContent-Length: 13\r\n"
            "Content-Disposition: inline; filename=\"plain.txt\"\r\n" +
                NginxFileLines(root_.File("plain.txt")) + "\r\nin the clear\n");
}

// The user information of an https:// address reaches its own server as Basic credentials, and
// not the server of a redirect to another scheme.
TEST_F(RelayWithTlsNginx, UserInformationGoesOnlyToTheOriginItNames) {
  const std::string head =
      "Content-Type: text/plain\r\nContent-Length: 13\r\n"
      "Content-Disposition: inline; filename=\"private.txt\"\r\n" +
      NginxFileLines(root_.File("private.txt")) + "\r\n";
  RunResult r = Relay(origin_->Url("/private.txt", "alice:s3cret@" + kHost), TrustTestCa());
  EXPECT_EQ(r.out, head + "members only\n");
  EXPECT_EQ(r.err, "");
  r = Relay(origin_->Url("/to-plain-private", "alice:s3cret@" + kHost), TrustTestCa());
  EXPECT_EQ(r.out, head + "members only\n");
  EXPECT_EQ(r.err, "");
  const std::string without = origin_->Url("/private.txt", kHost);
  r = Relay(without, TrustTestCa());
  EXPECT_EQ(r.out, Pages::HttpInformationError(401, without, "401 Unauthorized"));
}

// A body that runs until the server ends the stream is relayed whole, whether the stream ends
// with a close-notify or without one (as browsers take it); the address's host name is the server
// name sent.
TEST(RelayHttpsScriptedPeer, ABodyUntilCloseIsRelayedWholeWithOrWithoutCloseNotify) {
  TestPki pki(kCaKey);
  const TestPki::Issued certificate = pki.Issue("server", "IP:127.0.0.1, DNS:localhost");
  // Many records, so that receives take several at a time and end inside one.
  const std::string pattern = PatternBytes(300 * 1024 + 7, 5);
  for (auto ending :
       {ScriptedTlsPeer::Ending::kCloseNotify, ScriptedTlsPeer::Ending::kCloseWithoutNotify}) {
    SCOPED_TRACE(ending == ScriptedTlsPeer::Ending::kCloseNotify ? "close-notify" : "no notify");
    ScriptedTlsPeer peer(certificate,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                         "server name: {sni}\n" +
                             pattern,
                         ending);
    const std::string url = "https://localhost:" + std::to_string(peer.Port()) + "/file.txt";
    RunResult r = Relay(url, {{"SSL_CERT_FILE", pki.CaFile()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    auto [head, body] = SplitResponse(r.out);
    EXPECT_EQ(head,
              "Content-Type: text/plain\r\nContent-Disposition: inline; filename=\"file.txt\"\r\n" +
                  kGuardLines + "\r\n");
    EXPECT_TRUE(body == "server name: localhost\n" + pattern)
        << "got " << body.size() << " bytes: " << body.substr(0, 40) << "\n"
        << peer.Log();
  }
}

// Each refusal ends in the information page naming the failure, and nothing of the server's
// content is relayed.
TEST(RelayHttpsRefusals, ServersThatCannotBeTrustedGetTheirPage) {
  TestPki pki(kCaKey);
  TestPki other_ca(kCaKey);
  TempDir root;
  root.Write("secret.txt", "must not be relayed\n");
  // Schannel gives no alert's words for a protocol it would not take: the relay checks the
  // protocol after the handshake and says so in its own.
  const std::string too_old = kWindows ? "TLS: handshake failed: protocol older than TLS 1.2"
                                       : "TLS: handshake failed: tlsv1 alert protocol version";
  struct Case {
    std::string name;
    TestPki::Issued certificate;
    std::string host;  // in the address
    std::string protocols;
    std::string ciphers;
    std::string result;
  };
  const Case cases[] = {
      {"untrusted CA", other_ca.Issue("stranger", "IP:127.0.0.1, DNS:localhost"), kHost,
       "TLSv1.2 TLSv1.3", "",
       "TLS: certificate verify failed: unable to get local issuer certificate"},
      {"wrong host name", pki.Issue("elsewhere", "DNS:elsewhere.example, IP:127.0.0.1"),
       "localhost", "TLSv1.2 TLSv1.3", "", "TLS: certificate verify failed: hostname mismatch"},
      {"expired", pki.Issue("expired", "IP:127.0.0.1, DNS:localhost", -1), kHost, "TLSv1.2 TLSv1.3",
       "", "TLS: certificate verify failed: certificate has expired"},
      // Debian's OpenSSL speaks TLS 1.0 and 1.1 only at security level 0; checked below.
      {"TLS 1.0 only", pki.Issue("tls10", "IP:127.0.0.1, DNS:localhost"), kHost, "TLSv1",
       "DEFAULT:@SECLEVEL=0", too_old},
      {"TLS 1.1 only", pki.Issue("tls11", "IP:127.0.0.1, DNS:localhost"), kHost, "TLSv1.1",
       "DEFAULT:@SECLEVEL=0", too_old},
  };
  // The s_client option and the protocol's name in its report, for the old protocols.
  const std::map<std::string, std::pair<std::string, std::string>> old_protocols = {
      {"TLSv1", {"-tls1", "TLSv1"}}, {"TLSv1.1", {"-tls1_1", "TLSv1\\.1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NginxTlsOptions options;
    options.certificate = c.certificate.certificate;
    options.key = c.certificate.key;
    options.protocols = c.protocols;
    options.ciphers = c.ciphers;
    NginxTlsOrigin origin(root.Path(), options);
    if (const auto old = old_protocols.find(c.protocols); old != old_protocols.end()) {
      // The server really speaks the old protocol to a client that allows it.
      CommandResult check = RunCommand(
          {"sh", "-c",
           "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(origin.Port()) + " " +
               old->second.first + " -cipher DEFAULT:@SECLEVEL=0 2>&1 | grep -q 'Protocol *: " +
               old->second.second + "$'"},
          "/dev/null", 30s);
      ASSERT_EQ(check.exit_code, 0) << "nginx does not speak " << c.protocols << " here";
    }
    const std::string url = origin.Url("/secret.txt", c.host);
    RunResult r = Relay(url, {{"SSL_CERT_FILE", pki.CaFile()}});
    EXPECT_EQ(r.exit_code, 0);
    // A server that cannot be trusted is a bad gateway; the error log says why, too.
    EXPECT_EQ(r.out, Pages::HttpInformationError(502, url, c.result));
    EXPECT_EQ(r.err, "tarnwick: " + url + ": head: " + c.result + "\n");
  }
  // A server that answers in plain HTTP on the address's port: OpenSSL reads its answer as a
  // record of an unknown version; Schannel waits for the rest of a record until the server closes.
  NginxOrigin plain(root.Path());
  const std::string url = "https://" + kHost + ":" + std::to_string(plain.Port()) + "/secret.txt";
  RunResult r = Relay(url, {{"SSL_CERT_FILE", pki.CaFile()}});
  EXPECT_EQ(r.out, Pages::HttpInformationError(
                       502, url,
                       kWindows ? "TLS: handshake failed: the server closed the connection"
                                : "TLS: handshake failed: wrong version number"));
}

}  // namespace
