// The built program configured as a web server would configure it, against real servers from
// Debian: through tinyproxy, dante and microsocks to nginx and vsftpd, passive FTP against
// vsftpd, and a listing far larger than memory from a scripted server. These hold port 21, so
// they run one at a time with the other real tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CgiHost.h"
#include "FtpScript.h"
#include "RealServers.h"
#include "ScriptedPeer.h"
#include "SocksServers.h"
#include "TestUtil.h"
#include "relay/Pages.h"
#include "relay/Settings.h"

namespace {

using namespace testing_support;

using Env = std::map<std::string, std::string>;

class ThroughProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = PatternBytes(3 * 1024 * 1024 + 17, 5);
    file_ = PatternBytes(2 * 1024 * 1024 + 3, 9);
    web_.Write("page.html", page_);
    ftp_.Write("pub/data.bin", file_);
    ftp_.Write("pub/small.txt", "small\n");
    origin_ = std::make_unique<NginxOrigin>(web_.Path());
    vsftpd_ = std::make_unique<VsftpdServer>(ftp_.Path());
  }

  // The page comes through byte for byte.
  void ExpectPage(const Env& env) {
    const RunResult r = RunRelay(origin_->Url("/page.html"), std::chrono::seconds(60), env);
    EXPECT_EQ(r.exit_code, 0);
    const auto [head, body] = SplitResponse(r.out);
    EXPECT_EQ(head.rfind("Content-Type: text/html\r\n", 0), 0u) << head;
    EXPECT_TRUE(body == page_) << "body differs from the page (" << body.size() << " bytes)";
    EXPECT_EQ(r.err, "");
  }
  // The file and the listing come through byte for byte.
  void ExpectFtp(const Env& env) {
    const RunResult file = RunRelay("ftp://127.0.0.1/pub/data.bin", std::chrono::seconds(60), env);
    EXPECT_EQ(file.exit_code, 0);
    const auto [head, body] = SplitResponse(file.out);
    EXPECT_EQ(head.rfind("Content-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(file_.size()) + "\r\n",
                         0),
              0u)
        << head;
    EXPECT_TRUE(body == file_) << "body differs from the file (" << body.size() << " bytes)";
    const RunResult listing = RunRelay("ftp://127.0.0.1/pub/", std::chrono::seconds(60), env);
    EXPECT_EQ(listing.out, ActiveListing());
  }
  // What a direct, active-mode run lists: the reference for every other way.
  const std::string& ActiveListing() {
    if (listing_.empty()) {
      listing_ = RunRelay("ftp://127.0.0.1/pub/").out;
      EXPECT_NE(listing_.find(" data.bin\r\n"), std::string::npos) << listing_;
      EXPECT_NE(listing_.find(" small.txt\r\n"), std::string::npos) << listing_;
    }
    return listing_;
  }

  TempDir web_;
  TempDir ftp_;
  std::string page_;
  std::string file_;
  std::string listing_;
  std::unique_ptr<NginxOrigin> origin_;
  std::unique_ptr<VsftpdServer> vsftpd_;
};

std::string Address(const std::string& scheme, int port, const std::string& credentials = "") {
  return scheme + "://" + credentials + "127.0.0.1:" + std::to_string(port);
}

TEST_F(ThroughProxies, PassiveFtpAgainstVsftpd) {
  ExpectFtp({{"TARNWICK_FTP_MODE", "passive"}});
}

TEST_F(ThroughProxies, HttpProxyCarriesHttpAndLeavesFtpDirect) {
  TinyproxyServer proxy;
  ExpectPage({{"TARNWICK_PROXY", Address("http", proxy.Port())}});
  EXPECT_NE(proxy.Log().find("GET " + origin_->Url("/page.html")), std::string::npos)
      << proxy.Log();
  ExpectFtp({{"TARNWICK_PROXY", Address("http", proxy.Port())}});
  EXPECT_EQ(proxy.Log().find("ftp://"), std::string::npos) << proxy.Log();
}

TEST_F(ThroughProxies, HttpProxyWithCredentials) {
  TinyproxyServer proxy("relay", "s3cret");
  ExpectPage({{"TARNWICK_PROXY", Address("http", proxy.Port(), "relay:s3cret@")}});
  const std::string url = origin_->Url("/page.html");
  const RunResult wrong =
      RunRelay(url, std::chrono::seconds(60),
               {{"TARNWICK_PROXY", Address("http", proxy.Port(), "relay:wrong@")}});
  EXPECT_EQ(wrong.exit_code, 0);
  // The proxy's refusal (a 4xx status) is passed on with the information page; the password
  // shows nowhere.
  EXPECT_EQ(wrong.out.rfind("Status: 40", 0), 0u) << wrong.out;
  EXPECT_NE(wrong.out.find("\r\nURL: " + url + "\r\n"), std::string::npos) << wrong.out;
  EXPECT_EQ(wrong.out.find("wrong"), std::string::npos);
  EXPECT_EQ(wrong.err.find("wrong"), std::string::npos);
}

// The destinations of the connections dante logged since `from` bytes of its log: each
// "tcp/connect" line ends in "... -> <its own address> <destination>", the address and port
// joined by ".".
std::vector<std::string> DanteConnections(const std::string& log, size_t from) {
  std::vector<std::string> destinations;
  size_t line_start = from;
  while (line_start < log.size()) {
    size_t line_end = log.find('\n', line_start);
    if (line_end == std::string::npos) line_end = log.size();
    const std::string line = log.substr(line_start, line_end - line_start);
    if (line.find("tcp/connect") != std::string::npos && line.find(" -> ") != std::string::npos)
      destinations.push_back(line.substr(line.rfind(' ') + 1));
    line_start = line_end + 1;
  }
  return destinations;
}

TEST_F(ThroughProxies, DanteSocks5AndSocks4CarryEveryConnection) {
  DanteProxy proxy;
  for (const char* scheme : {"socks5", "socks4"}) {
    SCOPED_TRACE(scheme);
    const Env env = {{"TARNWICK_PROXY", Address(scheme, proxy.Port())}};
    size_t from = proxy.Log().size();
    ExpectPage(env);
    const std::string origin = "127.0.0.1." + std::to_string(origin_->Port());
    std::vector<std::string> carried = DanteConnections(proxy.Log(), from);
    EXPECT_FALSE(carried.empty()) << proxy.Log();
    for (const std::string& destination : carried) EXPECT_EQ(destination, origin);
    // FTP goes through the proxy, data connections included (always passive then): every
    // connection of the file and of the listing, the control connections to port 21 and a data
    // connection for each to another port.
    ActiveListing();
    from = proxy.Log().size();
    ExpectFtp(env);
    carried = DanteConnections(proxy.Log(), from);
    const auto control = std::count(carried.begin(), carried.end(), "127.0.0.1.21");
    EXPECT_GE(control, 2) << proxy.Log();
    EXPECT_GE(static_cast<int64_t>(carried.size()) - control, 2) << proxy.Log();
  }
}

TEST_F(ThroughProxies, MicrosocksWithUserAndPassword) {
  MicrosocksProxy proxy("relay", "s3cret");
  const Env env = {{"TARNWICK_PROXY", Address("socks5", proxy.Port(), "relay:s3cret@")}};
  ExpectPage(env);
  ExpectFtp(env);

  const Env wrong = {{"TARNWICK_PROXY", Address("socks5", proxy.Port(), "relay:wrong@")}};
  const std::string url = origin_->Url("/page.html");
  RunResult r = RunRelay(url, std::chrono::seconds(60), wrong);
  EXPECT_EQ(r.out, Pages::HttpInformationError(502, url, ""));
  r = RunRelay("ftp://127.0.0.1/pub/small.txt", std::chrono::seconds(60), wrong);
  EXPECT_EQ(r.out, Pages::FtpConnectError(502, "ftp://127.0.0.1/pub/small.txt"));
  EXPECT_EQ(r.err.find("wrong"), std::string::npos);
}

// A listing of 200 MiB from a scripted server comes out line by line with CR LF, byte for byte,
// while the relay's memory stays bounded by its receive block. The bound is checked on the build
// without sanitizers.
TEST(StreamedListing, TwoHundredMebibytesInBoundedMemory) {
  constexpr uint64_t kListingSize = 200ull << 20;
  // Lines of varied length, ending in LF; the relay makes each end CR LF.
  const auto line_of = [](uint64_t n) {
    return "-rw-r--r-- 1 ftp ftp " + std::to_string(n * 7919 % 100000) + " Jan 01 2026 file-" +
           std::to_string(n) + std::string(n % 37, 'x') + "\n";
  };
  FileDigest expected_digest;
  expected_digest.hash = 1469598103934665603ull;
  const auto digest = [](FileDigest& d, std::string_view bytes) {
    for (unsigned char c : bytes) {
      d.hash ^= c;
      d.hash *= 1099511628211ull;
    }
    d.size += bytes.size();
  };
  ScriptedPeer server(
      [&](ScriptedPeer& p) {
        PeerConnection c = p.Accept(30s);
        ServeLogin(c, "anonymous", Settings::AnonymousFtpPassword());
        c.ExpectLine("type A");
        c.Send("200 ok\r\n");
        const FtpAddress data_address = ExpectPort(c);
        c.ExpectLine("list");
        c.Send("150 here it comes\r\n");
        PeerConnection data = ScriptedPeer::Connect(data_address.ip, data_address.port);
        std::string block;
        uint64_t sent = 0;
        for (uint64_t n = 0; sent < kListingSize; ++n) {
          std::string line = line_of(n);
          sent += line.size();
          block += line;
          line.pop_back();
          digest(expected_digest, line + "\r\n");
          if (block.size() >= 256 * 1024) {
            data.Send(block);
            block.clear();
          }
        }
        data.Send(block);
        data.Close();
        c.Send("226 done\r\n");
        c.ExpectLine("Quit", 30s);
      },
      21);
  TempDir work;
  RelayRun run;
  run.query_string = "ftp://127.0.0.1/";
  run.program = PlainRelayProgram();
  // The relay's own peak, measured by a small parent rather than a fork of this test program.
  run.wrapper = {"/usr/bin/time", "-f", "%M", "-o", work.File("peak-kib")};
  run.limit = std::chrono::seconds(200);
  std::string head;
  FileDigest got;
  got.hash = 1469598103934665603ull;
  run.output_sink = [&](std::string_view bytes) {
    // The header block comes first; everything after it is the listing.
    const std::string kHeader = "Content-Type: text/plain\r\n" + kGuardLines + "\r\n";
    if (head.size() < kHeader.size()) {
      const size_t take = std::min(bytes.size(), kHeader.size() - head.size());
      head.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    digest(got, bytes);
  };
  const RunResult r = RunRelay(run);
  EXPECT_EQ(server.Finish(60s), "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(head, "Content-Type: text/plain\r\n" + kGuardLines + "\r\n");
  EXPECT_GT(got.size, kListingSize);
  EXPECT_EQ(got, expected_digest);
  const long peak_kib = std::stol(ReadFile(work.File("peak-kib")));
  EXPECT_LT(peak_kib, 8 * 1024) << "peak RSS " << peak_kib << " KiB";
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
}

}  // namespace
