// Downloads whose origin connection breaks part of the way, against real servers behind a relay
// that cuts connections on purpose: nginx (ranges, ETag, Last-Modified) for the built program,
// vsftpd for the FTP fetch in both data modes, and lighttpd running the relay for curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "CgiHost.h"
#include "CuttingRelay.h"
#include "RealServers.h"
#include "RelayFixture.h"
#include "TestUtil.h"

namespace {

using namespace testing_support;

constexpr size_t kMiB = 1024 * 1024;

// The "resumed" lines of a log for `address`, each as the byte it names; every one must be a
// first attempt.
std::vector<int64_t> ResumedAt(const std::string& log, const std::string& address) {
  std::vector<int64_t> positions;
  const std::string prefix = "tarnwick: " + address + ": resumed at byte ";
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    const size_t digits = at + prefix.size();
    const size_t end = log.find_first_not_of("0123456789", digits);
    if (end == std::string::npos || end == digits) break;
    if (log.compare(end, 13, " (attempt 1)\n") != 0) break;
    positions.push_back(std::stoll(log.substr(digits, end - digits)));
  }
  return positions;
}

class ResumeWithNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = PatternBytes(64 * kMiB, 19);
    root_.Write("big.bin", file_);
    origin_ = std::make_unique<NginxOrigin>(root_.Path());
  }
  RunResult Run(CuttingRelay& cutter, std::map<std::string, std::string> env) {
    env.emplace("TARNWICK_TIMEOUT", "2");
    RelayRun run;
    run.query_string = Url(cutter);
    run.limit = std::chrono::seconds(90);
    run.extra_env = env;
    return RunRelay(run);
  }
  static std::string Url(const CuttingRelay& cutter) {
    return "http://127.0.0.1:" + std::to_string(cutter.Port()) + "/big.bin";
  }
  TempDir root_;
  std::string file_;
  std::unique_ptr<NginxOrigin> origin_;
};

// One break, and three of every kind in a row: the client gets the file byte for byte, each
// resumed request asks for the byte where the stream broke, and with one attempt allowed the
// count starts again after every resumption that brought bytes.
TEST_F(ResumeWithNginx, BrokenDownloadsArriveWhole) {
  struct Case {
    const char* name;
    CutPlan cuts;
    std::string retries;
  } cases[] = {
      {"one close", {Cut{20 * kMiB, CutMode::kClose}}, ""},
      {"close, reset, silence",
       {Cut{10 * kMiB, CutMode::kClose}, Cut{15 * kMiB, CutMode::kReset},
        Cut{5 * kMiB, CutMode::kSilence}},
       "1"},
  };
  for (const Case& c : cases) {
    CuttingRelay cutter("127.0.0.1", origin_->Port(), c.cuts);
    std::map<std::string, std::string> env;
    if (!c.retries.empty()) env["TARNWICK_RETRIES"] = c.retries;
    const RunResult r = Run(cutter, env);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    const auto [head, body] = SplitResponse(r.out);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(file_.size()) + "\r\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(body.size(), file_.size()) << c.name;
    EXPECT_TRUE(body == file_) << c.name << ": body differs from the file";
    const std::vector<int64_t> at = ResumedAt(r.err, Url(cutter));
    ASSERT_EQ(at.size(), c.cuts.size()) << c.name << ": " << r.err;
    // Nothing but the resumed lines: the relay succeeded.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(c.cuts.size()))
        << r.err;
    const std::vector<std::string> requests = cutter.Requests();
    ASSERT_EQ(requests.size(), c.cuts.size() + 1) << c.name;
    for (size_t i = 0; i < at.size(); ++i) {
      EXPECT_EQ(HeaderValue(requests[i + 1], "Range"), "bytes=" + std::to_string(at[i]) + "-")
          << c.name;
      // nginx sends a strong tag: that is the validator.
      EXPECT_EQ(HeaderValue(requests[i + 1], "If-Range").substr(0, 1), "\"") << c.name;
      if (i > 0) {
        EXPECT_GT(at[i], at[i - 1]) << c.name;
      }
    }
  }
}

// Breaks that are not healed: inside the header block nothing of the file went out (the page
// alone, as before), and TARNWICK_RETRIES=0 leaves the short file.
TEST_F(ResumeWithNginx, WhatIsNotHealedStaysAsBefore) {
  {
    CuttingRelay cutter("127.0.0.1", origin_->Port(), {Cut{40, CutMode::kClose}});
    const RunResult r = Run(cutter, {});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Status: 502", 0), 0u) << r.out.substr(0, 200);
    EXPECT_EQ(r.err.find("resumed"), std::string::npos) << r.err;
    EXPECT_EQ(cutter.Requests().size(), 1u);
  }
  {
    CuttingRelay cutter("127.0.0.1", origin_->Port(), {Cut{20 * kMiB, CutMode::kReset}});
    const RunResult r = Run(cutter, {{"TARNWICK_RETRIES", "0"}});
    EXPECT_EQ(r.exit_code, 0);
    const auto [head, body] = SplitResponse(r.out);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(file_.size()) + "\r\n"),
              std::string::npos);
    // A reset throws away what the system still held unread, so the file ends somewhat before
    // the cut.
    EXPECT_GT(body.size(), kMiB);
    EXPECT_LT(body.size(), 20 * kMiB);
    EXPECT_TRUE(body == file_.substr(0, body.size()));
    EXPECT_EQ(r.err.find("resumed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": get: "), std::string::npos) << r.err;
    EXPECT_EQ(cutter.Requests().size(), 1u);
  }
}

// The client's own range counts: the resumed request asks for the byte of the file where the
// stream broke, not the byte of the answer.
TEST_F(ResumeWithNginx, ClientRangeAndBreak) {
  CuttingRelay cutter("127.0.0.1", origin_->Port(), {Cut{8 * kMiB, CutMode::kClose}});
  const RunResult r = Run(cutter, {{"HTTP_RANGE", "bytes=1000-"}});
  EXPECT_EQ(r.exit_code, 0);
  const auto [head, body] = SplitResponse(r.out);
  EXPECT_EQ(head.rfind("Status: 206", 0), 0u) << head;
  EXPECT_TRUE(body == file_.substr(1000)) << body.size() << " bytes";
  const std::vector<int64_t> at = ResumedAt(r.err, Url(cutter));
  ASSERT_EQ(at.size(), 1u) << r.err;
  const std::vector<std::string> requests = cutter.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The break came 8 MiB into the answer (less its header blocks), which began at byte 1000.
  EXPECT_GT(at[0], static_cast<int64_t>(8 * kMiB) + 1000 - 2000);
  EXPECT_LT(at[0], static_cast<int64_t>(8 * kMiB) + 1000);
  EXPECT_EQ(HeaderValue(requests[1], "Range"), "bytes=" + std::to_string(at[0]) + "-");
}

// FTP: vsftpd behind the cutting relay for its data connections, in both modes: the control
// connection is used again when it answers, and logged in to anew when the transfer is stuck.
class ResumeWithVsftpd : public RelayFixture {
 protected:
  void SetUp() override {
    file_ = PatternBytes(24 * kMiB, 23);
    root_.Write("pub/data.bin", file_);
    server_ = std::make_unique<VsftpdServer>(root_.Path());
  }
  TempDir root_;
  std::string file_;
  std::unique_ptr<VsftpdServer> server_;
};

TEST_F(ResumeWithVsftpd, BrokenDataConnectionIsRestarted) {
  struct Case {
    const char* name;
    Settings::TFtpMode mode;
    Cut cut;
  } cases[] = {
      {"passive, close", Settings::TFtpMode::Passive, {5 * kMiB, CutMode::kClose}},
      {"active, reset", Settings::TFtpMode::Active, {7 * kMiB, CutMode::kReset}},
      {"passive, silence", Settings::TFtpMode::Passive, {3 * kMiB, CutMode::kSilence}},
  };
  for (const Case& c : cases) {
    Settings::TRelaySettings settings;
    settings.TimeoutMs = 2000;
    settings.FtpMode = c.mode;
    NewTransfer(settings);
    FtpCuttingRelay cutter(VsftpdServer::kPort, {c.cut});
    FetchFtp("ftp://127.0.0.1/pub/data.bin", cutter.Port());
    const std::string body = SplitResponse(Output()).second;
    EXPECT_EQ(body.size(), file_.size()) << c.name;
    EXPECT_TRUE(body == file_) << c.name << ": body differs from the file";
    EXPECT_FALSE(transfer_->failure.has_value()) << c.name;
    const std::vector<int64_t> at = ResumedAt(Log(), "ftp://127.0.0.1/pub/data.bin");
    ASSERT_EQ(at.size(), 1u) << c.name << ": " << Log();
    EXPECT_LE(at[0], static_cast<int64_t>(c.cut.after)) << c.name;
    const std::vector<std::string> commands = cutter.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "SIZE /pub/data.bin"), 2) << c.name;
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "REST " + std::to_string(at[0])), 1)
        << c.name;
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "retr /pub/data.bin"), 2) << c.name;
  }
}

// End to end: curl through lighttpd running the relay gets the whole file despite two breaks,
// and the web server's error log holds the two "resumed" lines.
TEST(ResumeUnderLighttpd, CurlGetsTheWholeFile) {
  TempDir root, client;
  const std::string file = WritePatternFile(root.File("f.bin"), 16 * kMiB, 29);
  NginxOrigin origin(root.Path());
  CuttingRelay cutter("127.0.0.1", origin.Port(),
                      {Cut{3 * kMiB, CutMode::kClose}, Cut{4 * kMiB, CutMode::kReset}});
  CgiHost host(RelayProgram(), {{"TARNWICK_TIMEOUT", "2"}});
  const std::string address = "http://127.0.0.1:" + std::to_string(cutter.Port()) + "/f.bin";
  const CurlResponse response =
      CurlGet(host.Url(address), client, "f.bin", std::chrono::seconds(90));
  EXPECT_EQ(response.curl_exit, 0);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(DigestOf(response.body_file), DigestOf(file));
  // lighttpd writes the lines when the program ends; give it a moment.
  std::string log;
  for (int i = 0; i < 50 && ResumedAt(log, address).size() < 2; ++i) {
    Pause(std::chrono::milliseconds(100));
    log = host.ErrorLog();
  }
  EXPECT_EQ(ResumedAt(log, address).size(), 2u) << log;
}

}  // namespace
