// The FastCGI server behind real web servers from Debian, as the README configures them: nginx
// (fastcgi_pass to the socket it binds with --listen), lighttpd (which starts it itself) and
// Apache (mod_proxy_fcgi, and mod_fcgid, which starts it itself), with nginx and vsftpd as
// origins. What a client gets is what it gets
// from the CGI program under lighttpd, in the same test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "CgiHost.h"
#include "FcgiClient.h"
#include "FcgiHosts.h"
#include "RealServers.h"
#include "ScriptedPeer.h"
#include "TestUtil.h"

namespace {

using namespace testing_support;
constexpr uint64_t kMiB = 1024 * 1024;

class FcgiBehindWebServers : public ::testing::Test {
 protected:
  void SetUp() override {
    big_ = WritePatternFile(root_.File("pub/big.bin"), 8 * kMiB + 5, 3);
    small_ = root_.Write("pub/small.txt", PatternBytes(1024, 4));
    origin_ = std::make_unique<NginxOrigin>(root_.Path());
    ftp_ = std::make_unique<VsftpdServer>(root_.Path());
  }

  // A client's view through `url` matches the CGI program's for the same address, and the body
  // is `file` byte for byte.
  // Apache's mod_proxy_fcgi sends every body chunked, dropping the length line.
  void ExpectSameAsCgi(const std::string& url, const std::string& address, const std::string& file,
                       bool framed_by_length = true) {
    const CurlResponse fcgi = CurlGet(url, client_, "fcgi");
    const CurlResponse cgi = CurlGet(cgi_.Url(address), client_, "cgi");
    EXPECT_EQ(fcgi.curl_exit, 0) << address;
    EXPECT_EQ(fcgi.status, 200) << address;
    EXPECT_EQ(fcgi.status, cgi.status) << address;
    for (const char* name : {"Content-Type", "Content-Length", "Content-Disposition"}) {
      if (framed_by_length || std::string(name) != "Content-Length") {
        EXPECT_EQ(fcgi.Header(name), cgi.Header(name)) << address << ": " << name;
      }
    }
    EXPECT_EQ(DigestOf(fcgi.body_file), DigestOf(file)) << address;
    EXPECT_EQ(DigestOf(cgi.body_file), DigestOf(file)) << address;
  }

  TempDir root_;
  TempDir client_;
  std::string big_, small_;
  std::unique_ptr<NginxOrigin> origin_;
  std::unique_ptr<VsftpdServer> ftp_;
  CgiHost cgi_;
};

TEST_F(FcgiBehindWebServers, NginxWithTwoLocationsOntoOneRelay) {
  FcgiServerProcess server;
  NginxFcgiFront front(server.Address());
  for (const auto& [address, file] : {std::pair{origin_->Url("/pub/big.bin"), big_},
                                      std::pair{origin_->Url("/pub/small.txt"), small_},
                                      std::pair{std::string("ftp://127.0.0.1/pub/big.bin"), big_}})
    ExpectSameAsCgi(front.Url(address), address, file);

  // The location with `fastcgi_param TARNWICK_TARGETS public;` refuses a loopback target; the
  // other location, on the same relay, still reaches it.
  const std::string address = origin_->Url("/pub/small.txt");
  const CurlResponse refused = CurlGet(front.Url(address, "/public"), client_, "public");
  EXPECT_EQ(refused.status, 403);
  const CurlResponse allowed = CurlGet(front.Url(address), client_, "relay");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(DigestOf(allowed.body_file), DigestOf(small_));
  // The relay's error-log line reaches nginx's error log through FCGI_STDERR.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = front.ErrorLog();
        return log.find("FastCGI sent in stderr") != std::string::npos &&
               log.find("TARNWICK_TARGETS=public") != std::string::npos;
      },
      5s))
      << front.ErrorLog();
}

TEST_F(FcgiBehindWebServers, StallsAndTricklesDelayNoOtherRequest) {
  FcgiServerProcess server;
  NginxFcgiFront front(server.Address());
  // One origin never answers, another sends its file a kilobyte at a time.
  std::atomic<bool> done{false};
  ScriptedPeer stalled([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    WaitUntil([&] { return done.load(); }, 60s);
  });
  const std::string trickled = PatternBytes(64 * 1024, 7);
  ScriptedPeer trickle([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: " +
                             std::to_string(trickled.size()) + "\r\n\r\n";
    c.Send(head);
    c.ReadHeaderBlock();
    c.Send(head);
    for (size_t at = 0; at < trickled.size(); at += 1024) {
      c.Send(trickled.substr(at, 1024));
      Pause(20ms);
    }
    c.WaitClosed();
  });
  std::thread slow_clients([&] {
    CurlGet(front.Url("http://127.0.0.1:" + std::to_string(stalled.Port()) + "/s"), client_,
            "stalled", 3s);
  });
  CurlResponse trickled_response;
  std::thread trickle_client([&] {
    trickled_response = CurlGet(
        front.Url("http://127.0.0.1:" + std::to_string(trickle.Port()) + "/t"), client_, "trickle");
  });
  // Meanwhile whole files go through at full speed, one after another.
  for (int i = 0; i < 3; ++i)
    ExpectSameAsCgi(front.Url(origin_->Url("/pub/big.bin")), origin_->Url("/pub/big.bin"), big_);
  trickle_client.join();
  EXPECT_EQ(trickled_response.status, 200);
  EXPECT_EQ(ReadFile(trickled_response.body_file), trickled);
  slow_clients.join();
  done = true;
  EXPECT_EQ(stalled.Finish(), "");
  EXPECT_EQ(trickle.Finish(), "");
  // The stalled request ended with its client (curl gave up after 3 s): nothing is left.
  EXPECT_TRUE(WaitUntil([&] { return server.Children().empty(); }, 5s));
}

TEST_F(FcgiBehindWebServers, LighttpdStartsTheRelayItself) {
  {
    LighttpdFcgiFront front(TARNWICK_BINARY);
    for (const auto& [address, file] :
         {std::pair{origin_->Url("/pub/big.bin"), big_},
          std::pair{std::string("ftp://127.0.0.1/pub/small.txt"), small_}})
      ExpectSameAsCgi(front.Url(address), address, file);
  }
  // Settings from lighttpd's bin-environment reach every request.
  LighttpdFcgiFront front(TARNWICK_BINARY, {{"TARNWICK_TARGETS", "public"}});
  const CurlResponse refused = CurlGet(front.Url(origin_->Url("/pub/small.txt")), client_, "lh");
  EXPECT_EQ(refused.status, 403);
}

TEST_F(FcgiBehindWebServers, ApacheWithModFcgidStartsTheRelayItself) {
  {
    ApacheFcgidFront front(TARNWICK_BINARY);
    for (const auto& [address, file] :
         {std::pair{origin_->Url("/pub/big.bin"), big_},
          std::pair{std::string("ftp://127.0.0.1/pub/small.txt"), small_}})
      ExpectSameAsCgi(front.Url(address), address, file);
  }
  // Settings from FcgidInitialEnv reach every request.
  ApacheFcgidFront front(TARNWICK_BINARY, {{"TARNWICK_TARGETS", "public"}});
  const CurlResponse refused = CurlGet(front.Url(origin_->Url("/pub/small.txt")), client_, "fd");
  EXPECT_EQ(refused.status, 403);
}

TEST_F(FcgiBehindWebServers, ApacheWithModProxyFcgi) {
  FcgiServerProcess server;
  ApacheFcgiFront front(server.Address());
  for (const auto& [address, file] :
       {std::pair{origin_->Url("/pub/big.bin"), big_},
        std::pair{std::string("ftp://127.0.0.1/pub/small.txt"), small_}})
    ExpectSameAsCgi(front.Url(address), address, file, false);
}

}  // namespace
