// Target rules against real servers, in a network of the test's own where any address can sit on
// the loopback interface and names come from the test's hosts file: nginx on a public and on a
// unique-local IPv6 address (it tells which address served), tinyproxy, microsocks and dante
// handed the checked address, HTTPS through tinyproxy's CONNECT with the name kept for TLS, and
// the relay under lighttpd answering 403.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "CgiHost.h"
#include "PrivateNetwork.h"
#include "RealServers.h"
#include "SocksServers.h"
#include "TestUtil.h"
#include "TlsServers.h"
#include "relay/Pages.h"

namespace {

using namespace testing_support;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

constexpr std::string_view kRefused = "Forbidden by the relay's settings";
constexpr const char* kPublic = "11.0.0.2";
constexpr const char* kUniqueLocal = "fd00::5";

class TargetRulesReal : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterPrivateNetwork();
    AddLoopbackAddress(kPublic);
    AddLoopbackAddress(kUniqueLocal);
    WriteHostsFile(std::string(kPublic) + " public.test mixed.test\n" + kUniqueLocal +
                   " mixed.test private6.test\n10.0.0.9 private.test\n127.0.0.1 tls.test\n");
    root_.Write("page.txt", page_);
    origin_ = std::make_unique<NginxOrigin>(
        root_.Path(),
        "location = /addr { default_type text/plain; return 200 \"$server_addr\"; }\n"
        "location = /host { default_type text/plain; return 200 \"$http_host\"; }",
        std::vector<std::string>{kPublic, kUniqueLocal});
  }

  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(origin_->Port()) + path;
  }
  // The body of a relay that must succeed.
  static std::string Body(const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    return SplitResponse(r.out).second;
  }

  TempDir root_;
  const std::string page_ = PatternBytes(300 * 1024 + 7, 21);
  std::unique_ptr<NginxOrigin> origin_;
};

// Each address of a name is judged before it is tried: refused ones are never connected to, the
// others still are; IPv6 blocks work in both lists.
TEST_F(TargetRulesReal, EachAddressOfANameIsJudgedOnItsOwn) {
  struct Case {
    const char* name;
    Env env;
    std::string host;
    std::string served_by;  // empty: refused
  } cases[] = {
      {"public skips the unique-local address",
       {{"TARNWICK_TARGETS", "public"}},
       "mixed.test",
       kPublic},
      {"deny an IPv4 block", {{"TARNWICK_DENY_HOSTS", "11.0.0.0/8"}}, "mixed.test", kUniqueLocal},
      {"deny an IPv6 block", {{"TARNWICK_DENY_HOSTS", "fd00::/8"}}, "mixed.test", kPublic},
      {"allow an IPv6 block under public",
       {{"TARNWICK_TARGETS", "public"}, {"TARNWICK_ALLOW_HOSTS", "fd00::/16"}},
       "mixed.test",
       kUniqueLocal},
      {"allow an IPv6 literal",
       {{"TARNWICK_TARGETS", "public"}, {"TARNWICK_ALLOW_HOSTS", "fd00::5"}},
       "[fd00::5]",
       kUniqueLocal},
      {"every address refused", {{"TARNWICK_TARGETS", "public"}}, "private6.test", ""},
      {"deny by name refuses the whole target",
       {{"TARNWICK_DENY_HOSTS", "mixed.test"}},
       "mixed.test",
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string url = Url(tc.host, "/addr");
    const RunResult r = RunRelay(url, std::chrono::seconds(30), tc.env);
    if (tc.served_by.empty()) {
      EXPECT_EQ(r.out, Pages::HttpInformationError(403, url, kRefused));
      EXPECT_NE(r.err.find(kRefused), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(Body(r), tc.served_by);
    }
  }
  // A whole file over the admitted address, byte for byte.
  const RunResult r = RunRelay(Url("mixed.test", "/page.txt"), std::chrono::seconds(30),
                               {{"TARNWICK_TARGETS", "public"}});
  EXPECT_TRUE(Body(r) == page_) << "body differs from the file";
}

// Through real proxies the relay resolves the name itself: a public one reaches the proxy as its
// address (with the name in "Host" for an HTTP proxy), a private one never reaches the proxy.
TEST_F(TargetRulesReal, RealProxiesAreHandedTheCheckedAddress) {
  TinyproxyServer tinyproxy;
  MicrosocksProxy microsocks;
  DanteProxy dante;
  // The origin sees the name in "Host" through SOCKS. An HTTP proxy is sent it too, but tinyproxy,
  // as proxies should, rewrites "Host" from the address in the request line.
  const std::string port = std::to_string(origin_->Port());
  const struct {
    const char* name;
    std::string proxy;
    std::string host_seen;
  } proxies[] = {
      {"tinyproxy", "http://127.0.0.1:" + std::to_string(tinyproxy.Port()),
       std::string(kPublic) + ":" + port},
      {"microsocks", "socks5://127.0.0.1:" + std::to_string(microsocks.Port()),
       "public.test:" + port},
      {"dante socks4a", "socks4a://127.0.0.1:" + std::to_string(dante.Port()),
       "public.test:" + port},
  };
  for (const auto& p : proxies) {
    SCOPED_TRACE(p.name);
    const Env env = {{"TARNWICK_TARGETS", "public"}, {"TARNWICK_PROXY", p.proxy}};
    EXPECT_TRUE(Body(RunRelay(Url("public.test", "/page.txt"), std::chrono::seconds(30), env)) ==
                page_)
        << "body differs from the file";
    EXPECT_EQ(Body(RunRelay(Url("public.test", "/host"), std::chrono::seconds(30), env)),
              p.host_seen);
    const std::string refused = Url("private.test", "/page.txt");
    const RunResult r = RunRelay(refused, std::chrono::seconds(30), env);
    EXPECT_EQ(r.out, Pages::HttpInformationError(403, refused, kRefused));
  }
  const std::string log = tinyproxy.Log();
  EXPECT_NE(log.find("GET http://" + std::string(kPublic) + ":"), std::string::npos) << log;
  EXPECT_EQ(log.find("public.test:" + std::to_string(origin_->Port()) + "/"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("private.test"), std::string::npos) << log;
  EXPECT_EQ(log.find("10.0.0.9"), std::string::npos) << log;
}

// HTTPS through tinyproxy: the tunnel goes to the checked address, and the certificate is still
// checked against the name.
TEST_F(TargetRulesReal, HttpsTunnelGoesToTheAddressWithTheNameKeptForTls) {
  TestPki pki;
  const TestPki::Issued certificate = pki.Issue("server", "DNS:tls.test");
  TempDir root;
  root.Write("secure.txt", "over TLS\n");
  NginxTlsOptions options;
  options.certificate = certificate.certificate;
  options.key = certificate.key;
  NginxTlsOrigin origin(root.Path(), options);
  TinyproxyServer proxy;
  const Env env = {{"TARNWICK_TARGETS", "public"},
                   {"TARNWICK_ALLOW_HOSTS", "tls.test"},
                   {"TARNWICK_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port())},
                   {"SSL_CERT_FILE", pki.CaFile()}};
  EXPECT_EQ(Body(RunRelay(origin.Url("/secure.txt", "tls.test"), std::chrono::seconds(30), env)),
            "over TLS\n");
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(origin.Port())), std::string::npos)
      << log;
  EXPECT_EQ(log.find("CONNECT tls.test"), std::string::npos) << log;
}

// A public web server: lighttpd sets the rule for every run; a loopback target gets 403 and the
// page, and lighttpd's log the relay's line.
TEST_F(TargetRulesReal, UnderLighttpdALoopbackTargetGets403) {
  CgiHost host(RelayProgram(), {{"TARNWICK_TARGETS", "public"}});
  TempDir client;
  const std::string target = "http://127.0.0.1:" + std::to_string(host.Port()) + "/cgi-bin/x";
  const CurlResponse r = CurlGet(host.Url(target), client, "refused");
  EXPECT_EQ(r.curl_exit, 0);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ReadFile(r.body_file),
            SplitResponse(Pages::HttpInformationError(403, target, kRefused)).second);
  // lighttpd writes what its programs say on standard error to its log when it reads it.
  const std::string line = std::string(kRefused) + " (TARNWICK_TARGETS=public";
  for (int i = 0; i < 100 && host.ErrorLog().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(host.ErrorLog().find(line), std::string::npos) << host.ErrorLog();
  // A public target is still relayed.
  const CurlResponse ok = CurlGet(host.Url(Url("public.test", "/page.txt")), client, "ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ReadFile(ok.body_file) == page_) << "body differs from the file";
}

}  // namespace
