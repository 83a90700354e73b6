// The built program against real servers from Debian: nginx as the HTTP origin and vsftpd as
// the anonymous FTP server, run as a CGI host runs the program.
#include <gtest/gtest.h>

#include "RealServers.h"
#include "TestUtil.h"
#include "relay/Pages.h"

namespace {

using namespace testing_support;

// Runs the built relay as a CGI program against a live nginx and a live vsftpd, and compares its
// complete output with what the served files call for. Each fixture writes its files into a
// temporary directory and starts a server on it. A test then passes an address as the query
// string, splits the output into header block and body, and checks both, in several cases with the
// error log too. Some addresses are also given spelled backwards, which the relay must accept as
// equal to the plain form.
std::string Reversed(const std::string& s) {
  return std::string(s.rbegin(), s.rend());
}

class RelayWithNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extra 123 bytes keep the length off a round block size, so a dropped or padded last
    // block changes the size.
    page_ = PatternBytes(5 * 1024 * 1024 + 123, 7);
    root_.Write("dir/big.html", page_);
    root_.Write("new.txt", "moved here\n");
    origin_ =
        std::make_unique<NginxOrigin>(root_.Path(), "location = /old { return 302 /new.txt; }");
  }
  TempDir root_;
  std::string page_;
  // Declared after root_, so it is destroyed first and the server goes before the directory it
  // serves.
  std::unique_ptr<NginxOrigin> origin_;
};

TEST_F(RelayWithNginx, FileComesOutByteForByteWithItsType) {
  for (const std::string& query :
       {origin_->Url("/dir/big.html"), Reversed(origin_->Url("/dir/big.html"))}) {
    RunResult r = RunRelay(query);
    EXPECT_EQ(r.exit_code, 0);
    auto [head, body] = SplitResponse(r.out);
    EXPECT_EQ(head, "Content-Type: text/html\r\nContent-Length: " + std::to_string(page_.size()) +
                        "\r\nContent-Disposition: inline; filename=\"big.html\"\r\n" +
                        NginxFileLines(root_.File("dir/big.html")) + "\r\n");
    EXPECT_EQ(body.size(), page_.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of pattern.
    EXPECT_TRUE(body == page_) << "body differs from the file";
  }
}

TEST_F(RelayWithNginx, MissingFileGivesTheInformationPage) {
  RunResult r = RunRelay(origin_->Url("/nothing-here"));
  // A failed fetch still exits with 0: the 404 travels in the page, and the log line names the
  // step that failed, here the HEAD request.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            Pages::HttpInformationError(404, origin_->Url("/nothing-here"), "404 Not Found"));
  EXPECT_EQ(r.err, "tarnwick: " + origin_->Url("/nothing-here") + ": head: 404 Not Found\n");
}

TEST_F(RelayWithNginx, RedirectIsFollowed) {
  RunResult r = RunRelay(origin_->Url("/old"));
  EXPECT_EQ(r.exit_code, 0);
  // Named after the address the redirect led to.
  EXPECT_EQ(r.out,
            "Content-Type: text/plain\r\nContent-Length: 11\r\n"
            "Content-Disposition: inline; filename=\"new.txt\"\r\n" +
                NginxFileLines(root_.File("new.txt")) + "\r\nmoved here\n");
  // A followed redirect is no failure, so nothing is logged.
  EXPECT_EQ(r.err, "");
}

class RelayWithVsftpd : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = PatternBytes(6 * 1024 * 1024 + 5, 11);
    root_.Write("pub/data.bin", file_);
    root_.Write("pub/two words.txt", "spaced out\n");
    root_.Write("pub/empty.bin", "");
    server_ = std::make_unique<VsftpdServer>(root_.Path());
  }
  TempDir root_;
  std::string file_;
  std::unique_ptr<VsftpdServer> server_;
};

TEST_F(RelayWithVsftpd, BinaryFileWithItsLength) {
  // The address names no port, so the server has to listen where the relay looks by default.
  RunResult r = RunRelay("ftp://127.0.0.1/pub/data.bin");
  EXPECT_EQ(r.exit_code, 0);
  auto [head, body] = SplitResponse(r.out);
  EXPECT_EQ(head, "Content-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(file_.size()) +
                      "\r\nContent-Disposition: inline; filename=\"data.bin\"\r\n" +
                      VsftpdFileLines(root_.File("pub/data.bin")) + "\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(body.size(), file_.size());
  EXPECT_TRUE(body == file_) << "body differs from the file";
}

TEST_F(RelayWithVsftpd, EscapedNamesAndEmptyFiles) {
  RunResult spaced = RunRelay("ftp://127.0.0.1/pub/two%20words.txt");
  // %20 is decoded both for the path asked of the server and for the file name in the header. Over
  // FTP even a .txt file goes out as application/octet-stream.
  EXPECT_EQ(spaced.out,
            "Content-Type: application/octet-stream\r\nContent-Length: 11\r\n"
            "Content-Disposition: inline; filename=\"two words.txt\"\r\n" +
                VsftpdFileLines(root_.File("pub/two words.txt")) + "\r\nspaced out\n");
  RunResult empty = RunRelay(Reversed("ftp://127.0.0.1/pub/empty.bin"));
  // An empty file still announces its length, 0, and the output ends with the blank line after the
  // headers.
  EXPECT_EQ(empty.out,
            "Content-Type: application/octet-stream\r\nContent-Length: 0\r\n"
            "Content-Disposition: inline; filename=\"empty.bin\"\r\n" +
                VsftpdFileLines(root_.File("pub/empty.bin")) + "\r\n");
}

TEST_F(RelayWithVsftpd, DirectoryListingAsText) {
  // The trailing slash asks for a listing instead of a file.
  RunResult r = RunRelay("ftp://127.0.0.1/pub/");
  EXPECT_EQ(r.exit_code, 0);
  auto [head, body] = SplitResponse(r.out);
  // A listing has no length known beforehand and no file name, so neither header appears.
  EXPECT_EQ(head, "Content-Type: text/plain\r\n" + kGuardLines + "\r\n");
  EXPECT_NE(body.find("data.bin\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("two words.txt\r\n"), std::string::npos) << body;
  // Every line ends in CR LF.
  for (size_t i = body.find('\n'); i != std::string::npos; i = body.find('\n', i + 1))
    EXPECT_EQ(body[i - 1], '\r');
}

TEST_F(RelayWithVsftpd, MissingFileAndDirectory) {
  RunResult file = RunRelay("ftp://127.0.0.1/pub/missing.bin");
  EXPECT_EQ(file.out, Pages::FtpFileError(404, "ftp://127.0.0.1/pub/missing.bin"));
  // rfind with position 0 tests for a prefix: the reply code 550 is pinned, while the server's
  // wording after it may vary.
  EXPECT_EQ(file.err.rfind("tarnwick: ftp://127.0.0.1/pub/missing.bin: retr: 550 ", 0), 0u)
      << file.err;
  // With the slash the failure comes at the directory change, before any retrieval, and so gives a
  // different page and log step.
  RunResult dir = RunRelay("ftp://127.0.0.1/nowhere/");
  EXPECT_EQ(dir.out, Pages::FtpChangeDirectoryError(404, "ftp://127.0.0.1/nowhere/"));
  EXPECT_EQ(dir.err.rfind("tarnwick: ftp://127.0.0.1/nowhere/: cwd: 550 ", 0), 0u) << dir.err;
}

}  // namespace
