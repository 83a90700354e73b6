// The built program over both address families, in a network of the test's own (any address on
// its loopback interface, names from its own hosts file): names with several addresses of which
// the first fails, IPv6-only names and bracketed IPv6 literals against nginx listening on [::1],
// a redirect from IPv4 to IPv6, and FTP from vsftpd listening on [::1].
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PrivateNetwork.h"
#include "RealServers.h"
#include "ScriptedPeer.h"
#include "TestUtil.h"
#include "TlsServers.h"
#include "relay/Pages.h"
#include "sockets/IdStack.h"

namespace {

using namespace testing_support;

std::string Reversed(const std::string& s) {
  return std::string(s.rbegin(), s.rend());
}

class RelayOverBothFamilies : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterPrivateNetwork();
    AddLoopbackAddress("fd00::2");
    WriteHostsFile(
        "::1 v6only.test\n"
        "127.0.0.7 multi.test\n"
        "fd00::2 multi.test\n");
    page_ = PatternBytes(2 * 1024 * 1024 + 33, 3);
    root_.Write("page.html", page_);
    root_.Write("new.txt", "moved here\n");
  }
  TempDir root_;
  std::string page_;
};

TEST_F(RelayOverBothFamilies, IPv6LiteralsAndIPv6OnlyNames) {
  NginxOrigin origin(root_.Path(),
                     "location = /host { default_type text/plain; return 200 \"$http_host\"; }\n"
                     "location = /to6 { return 302 http://[::1]:$server_port/new.txt; }",
                     {"::1", "127.0.0.1"});
  const std::string port = std::to_string(origin.Port());
  for (const std::string& query :
       {"http://[::1]:" + port + "/page.html", Reversed("http://[::1]:" + port + "/page.html"),
        "http://v6only.test:" + port + "/page.html"}) {
    SCOPED_TRACE(query);
    RunResult r = RunRelay(query);
    EXPECT_EQ(r.exit_code, 0);
    auto [head, body] = SplitResponse(r.out);
    EXPECT_TRUE(head.starts_with(
        "Content-Type: text/html\r\nContent-Length: " + std::to_string(page_.size()) + "\r\n"))
        << head;
    EXPECT_TRUE(body == page_) << "body differs from the file";
    EXPECT_EQ(r.err, "");
  }
  // "Host" carries the brackets, and the port, which is not the default one.
  EXPECT_EQ(SplitResponse(RunRelay("http://[::1]:" + port + "/host").out).second, "[::1]:" + port);
  // A redirect from an IPv4 address to a bracketed IPv6 one.
  EXPECT_EQ(SplitResponse(RunRelay("http://127.0.0.1:" + port + "/to6").out).second,
            "moved here\n");
  // A zone index is not supported: the page of the connect step.
  const std::string zoned = "http://[fe80::1%25lo]:" + port + "/page.html";
  EXPECT_EQ(RunRelay(zoned).out, Pages::HttpInformationError(502, zoned, ""));
}

// HTTPS to an IPv6 literal checks the certificate's IP entry and sends no server name; an
// IPv6-only name is checked by its name.
TEST_F(RelayOverBothFamilies, HttpsOverIPv6) {
  TestPki pki;
  const TestPki::Issued certificate = pki.Issue("server", "IP:::1, DNS:v6only.test");
  NginxTlsOptions options;
  options.certificate = certificate.certificate;
  options.key = certificate.key;
  options.also_listen = {"::1"};
  options.extra_locations =
      "location = /sni { default_type text/plain; return 200 \"[$ssl_server_name]\"; }";
  NginxTlsOrigin origin(root_.Path(), options);
  const std::string port = std::to_string(origin.Port());
  const std::map<std::string, std::string> trust = {{"SSL_CERT_FILE", pki.CaFile()}};
  for (const std::string& host : {std::string("[::1]"), std::string("v6only.test")}) {
    SCOPED_TRACE(host);
    RunResult r =
        RunRelay("https://" + host + ":" + port + "/page.html", std::chrono::seconds(30), trust);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(SplitResponse(r.out).second == page_) << "body differs from the file";
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(
      SplitResponse(RunRelay("https://[::1]:" + port + "/sni", std::chrono::seconds(30), trust).out)
          .second,
      "[]");
  EXPECT_EQ(
      SplitResponse(
          RunRelay("https://v6only.test:" + port + "/sni", std::chrono::seconds(30), trust).out)
          .second,
      "[v6only.test]");
}

TEST_F(RelayOverBothFamilies, ANameIsRelayedWhenItsFirstAddressFails) {
  const std::vector<std::string> order = TIdStack::ResolveAddresses("multi.test");
  ASSERT_EQ(order.size(), 2u);
  // Only the second address serves. Nothing listens on the first: it refuses.
  NginxOrigin origin(root_.Path(), "", {order[1]});
  const std::string url = "http://multi.test:" + std::to_string(origin.Port()) + "/page.html";
  {
    RunResult r = RunRelay(url);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(SplitResponse(r.out).second == page_) << "refusing first address";
  }
  // The first address takes nothing in (its accept queue is full): the second attempt starts
  // beside it after a while and wins.
  SilentListener silent(order[0], origin.Port());
  RunResult r = RunRelay(url);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(SplitResponse(r.out).second == page_) << "silent first address";
}

TEST_F(RelayOverBothFamilies, FtpFromVsftpdOnIPv6) {
  const std::string file = PatternBytes(1024 * 1024 + 9, 5);
  root_.Write("pub/data.bin", file);
  VsftpdServer server(root_.Path(), true);
  for (const std::string& query :
       {std::string("ftp://[::1]/pub/data.bin"), Reversed("ftp://[::1]/pub/data.bin"),
        std::string("ftp://v6only.test/pub/data.bin")}) {
    SCOPED_TRACE(query);
    RunResult r = RunRelay(query);
    EXPECT_EQ(r.exit_code, 0);
    auto [head, body] = SplitResponse(r.out);
    EXPECT_TRUE(head.starts_with("Content-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(file.size()) + "\r\n"))
        << head;
    EXPECT_TRUE(body == file) << "body differs from the file";
    EXPECT_EQ(r.err, "");
  }
  RunResult listing = RunRelay("ftp://[::1]/pub/");
  auto [head, body] = SplitResponse(listing.out);
  EXPECT_TRUE(head.starts_with("Content-Type: text/plain\r\n")) << head;
  EXPECT_NE(body.find("data.bin\r\n"), std::string::npos) << body;
}

}  // namespace
