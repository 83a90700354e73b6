// The built program as a real web server runs it: lighttpd starts it as a CGI program for each
// request, curl (or a bare socket) is the client, nginx and vsftpd are the origins. Last, the
// package's CGI examples from the sources under Apache, lighttpd and nginx with fcgiwrap.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "CgiHost.h"
#include "RealServers.h"
#include "TestUtil.h"
#include "TlsServers.h"
#include "WebServers.h"
#include "relay/Pages.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string Reversed(const std::string& s) {
  return std::string(s.rbegin(), s.rend());
}

// A page after its own header block: what a client sees as the body.
std::string PageBody(const std::string& page) {
  return SplitResponse(page).second;
}

constexpr uint64_t kMiB = 1024 * 1024;

// Waits until `done` holds, for at most `limit`.
template <typename Condition>
bool Eventually(Condition done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class CgiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = root_.Write("docs/page.html",
                        "<html><body>relayed \x82\xa0 bytes\r\n\0tail</body></html>\n"s);
    small_ = root_.Write("pub/data.bin", PatternBytes(3 * kMiB + 17, 5));
    root_.Write("pub/notes.txt", "a few words\n");
    origin_ = std::make_unique<NginxOrigin>(root_.Path());
    ftp_ = std::make_unique<VsftpdServer>(root_.Path());
  }

  void TearDown() override {
    // lighttpd takes malformed headers without a word (the client test above catches those);
    // anything it does log beyond starting and stopping, or whatever the program wrote to its
    // standard error (a sanitizer report, say), lands here and is a fault unless a test expected
    // that very line of the relay's error log.
    std::istringstream log(host_.ErrorLog());
    for (std::string line; std::getline(log, line);) {
      auto expected = expected_log_.find(line);
      if (expected != expected_log_.end()) {
        expected_log_.erase(expected);
        continue;
      }
      EXPECT_NE(line.find("(server.c."), std::string::npos) << "web server log: " << line;
    }
  }

  // Waits until the relay's error log holds `line` (the relay writes it as it ends, which may be
  // just after the client has its answer); the line is then expected in TearDown.
  void ExpectLogLine(const std::string& line) {
    expected_log_.insert(line);
    EXPECT_TRUE(Eventually([&] { return CountLines(host_.ErrorLog(), line) >= Expected(line); }))
        << "missing from the error log: " << line << "\nlog:\n"
        << host_.ErrorLog();
  }
  size_t Expected(const std::string& line) const { return expected_log_.count(line); }
  static size_t CountLines(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }

  // A file that takes long enough to relay that a client can leave in the middle. Sparse: it
  // costs no disk.
  std::string HugeFile(const std::string& name) {
    std::string path = root_.File(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(::ftruncate(::fileno(f), 1024 * kMiB), 0);
      std::fclose(f);
    }
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    return path;
  }

  TempDir root_;
  TempDir client_;
  std::string page_, small_;
  std::unique_ptr<NginxOrigin> origin_;
  std::unique_ptr<VsftpdServer> ftp_;
  CgiHost host_;
  std::multiset<std::string> expected_log_;
};

TEST_F(CgiEndToEnd, ClientGetsTheFileOrThePage) {
  // What vsftpd itself lists for the directory, asked the way the relay asks (active mode).
  // curl turns the listing's CR LF into LF; the relay writes every line with CR LF.
  std::string listed = client_.File("listing.direct");
  ASSERT_EQ(
      RunCommand({"curl", "-s", "-P", "127.0.0.1", "ftp://127.0.0.1/pub/"}, listed, 30s).exit_code,
      0);
  std::string listing;
  for (char ch : ReadFile(listed)) {
    if (ch == '\n') listing += '\r';
    listing += ch;
  }
  ASSERT_NE(listing.find("data.bin\r\n"), std::string::npos) << listing;
  int closed_port = FreePort();
  std::string missing = origin_->Url("/docs/missing.html");
  std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port) + "/x.html";

  struct Case {
    std::string name;
    std::string query;
    int status;
    std::string content_type;
    std::string content_length;  // "" when the relay sends none
    std::string body_file;       // what the body must be, or
    std::string body;            // the page, when body_file is ""
  };
  std::string size = std::to_string(std::filesystem::file_size(small_));
  std::string page_length = std::to_string(std::filesystem::file_size(page_));
  const std::string page_type = "text/plain; charset=Shift_JIS";
  const Case cases[] = {
      {"http", origin_->Url("/docs/page.html"), 200, "text/html", page_length, page_, ""},
      {"http-reversed", Reversed(origin_->Url("/docs/page.html")), 200, "text/html", page_length,
       page_, ""},
      {"ftp-file", "ftp://127.0.0.1/pub/data.bin", 200, "application/octet-stream", size, small_,
       ""},
      {"ftp-file-reversed", Reversed("ftp://127.0.0.1/pub/data.bin"), 200,
       "application/octet-stream", size, small_, ""},
      {"ftp-listing", "ftp://127.0.0.1/pub/", 200, "text/plain", "", "", listing},
      {"http-missing", missing, 404, page_type, "", "",
       PageBody(Pages::HttpInformationError(404, missing, "404 Not Found"))},
      {"ftp-missing", "ftp://127.0.0.1/pub/missing.bin", 404, page_type, "", "",
       PageBody(Pages::FtpFileError(404, "ftp://127.0.0.1/pub/missing.bin"))},
      {"unreachable", unreachable, 502, page_type, "", "",
       PageBody(Pages::HttpInformationError(502, unreachable, ""))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.query);
    CurlResponse r = CurlGet(host_.Url(c.query), client_, c.name);
    EXPECT_EQ(r.curl_exit, 0);
    EXPECT_EQ(r.status, c.status) << r.headers;
    EXPECT_EQ(r.Header("Content-Type"), c.content_type) << r.headers;
    if (!c.content_length.empty()) {
      EXPECT_EQ(r.Header("Content-Length"), c.content_length);
    }
    if (c.body_file.empty()) {
      EXPECT_EQ(ReadFile(r.body_file), c.body);
    } else {
      EXPECT_EQ(DigestOf(r.body_file), DigestOf(c.body_file)) << "body differs from the origin";
    }
  }
  ExpectLogLine("tarnwick: " + missing + ": head: 404 Not Found");
  ExpectLogLine("tarnwick: ftp://127.0.0.1/pub/missing.bin: retr: 550 Failed to open file.");
  ExpectLogLine("tarnwick: " + unreachable + ": connect: Connection refused. (10061)");
}

TEST_F(CgiEndToEnd, HundredMebibyteFileArrivesWhole) {
  std::string big = WritePatternFile(root_.File("pub/big.bin"), 100 * kMiB + 3, 9);
  FileDigest expected = DigestOf(big);
  const struct {
    std::string name, query;
  } cases[] = {{"http", origin_->Url("/pub/big.bin")}, {"ftp", "ftp://127.0.0.1/pub/big.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResponse r = CurlGet(host_.Url(c.query), client_, c.name, 120s);
    EXPECT_EQ(r.curl_exit, 0);
    EXPECT_EQ(r.status, 200) << r.headers;
    EXPECT_EQ(DigestOf(r.body_file), expected) << "body differs from the origin";
    std::filesystem::remove(r.body_file);
  }
}

// Opens a connection to the web server, asks for `path_and_query` and reads until `enough`
// bytes have come (bounded), runs `before_leaving`, then closes without reading more.
void ReadSomeThenLeave(int port, const std::string& path_and_query, size_t enough,
                       const std::function<void()>& before_leaving) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string request = "GET " + path_and_query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  size_t got = 0;
  char block[4096];
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got < enough && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_GE(got, enough) << "the response stopped early";
  before_leaving();
  ::close(fd);
}

TEST_F(CgiEndToEnd, ClientLeavingStopsTheRelay) {
  HugeFile("pub/huge.bin");
  const struct {
    std::string name, query;
    int origin_port;
    bool with_curl;  // curl giving up at its time limit, else a socket closed after a few KiB
  } cases[] = {
      {"http-socket", origin_->Url("/pub/huge.bin"), origin_->Port(), false},
      {"http-curl", origin_->Url("/pub/huge.bin"), origin_->Port(), true},
      {"ftp-socket", "ftp://127.0.0.1/pub/huge.bin", VsftpdServer::kPort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The FTP server's port is shared with other tests: the relay's own connection is the one
    // that was not there before.
    const std::set<std::string> before = ConnectionsTo(c.origin_port);
    std::set<std::string> relays;
    if (c.with_curl) {
      CommandResult r = RunCommand({"curl", "-s", "--globoff", "--limit-rate", "200k", "--max-time",
                                    "2", "-o", "/dev/null", host_.Url(c.query)},
                                   "/dev/null", 20s);
      EXPECT_EQ(r.exit_code, 28) << "curl should have given up at its time limit";
    } else {
      // Mid-transfer: the relay runs and holds its origin connection, as the checks below see.
      ReadSomeThenLeave(host_.Port(), "/cgi-bin/tarnwick?" + c.query, 64 * 1024, [&] {
        EXPECT_FALSE(host_.RelayProcesses().empty());
        for (const std::string& end : ConnectionsTo(c.origin_port))
          if (!before.count(end)) relays.insert(end);
        EXPECT_FALSE(relays.empty());
      });
    }
    EXPECT_TRUE(Eventually([&] { return host_.RelayProcesses().empty(); }))
        << "a relay process is still running " << host_.ProgramPath();
    if (c.with_curl) {
      // nginx's port is this test's alone.
      EXPECT_TRUE(Eventually([&] { return EstablishedConnections(c.origin_port) == 0; }))
          << "a connection to the origin is still open";
    } else {
      EXPECT_TRUE(Eventually([&] {
        const std::set<std::string> now = ConnectionsTo(c.origin_port);
        return std::none_of(relays.begin(), relays.end(),
                            [&](const std::string& end) { return now.count(end) > 0; });
      })) << "a connection to the origin is still open";
    }
  }
}

// Web servers differ in how they end a CGI program whose client left (lighttpd sends SIGTERM,
// others only close the pipe): the program must also stop by itself when its output closes.
TEST_F(CgiEndToEnd, RelayStopsWhenItsOutputCloses) {
  HugeFile("pub/huge.bin");
  const struct {
    std::string name, query;
    int origin_port;
  } cases[] = {{"http", origin_->Url("/pub/huge.bin"), origin_->Port()},
               {"ftp", "ftp://127.0.0.1/pub/huge.bin", VsftpdServer::kPort}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The FTP server's port is shared with other tests: the relay's own connection is the one
    // that was not there before.
    const std::set<std::string> before = ConnectionsTo(c.origin_port);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      std::string query = "QUERY_STRING=" + c.query;
      char* env[] = {query.data(), nullptr};
      char* argv[] = {const_cast<char*>(RelayProgram()), nullptr};
      ::execve(RelayProgram(), argv, env);
      ::_exit(127);
    }
    ::close(out[1]);
    size_t got = 0;
    char block[4096];
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got < 64 * 1024 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::read(out[0], block, sizeof block);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_GE(got, 64u * 1024) << "the relay stopped early";
    std::set<std::string> relays;
    for (const std::string& end : ConnectionsTo(c.origin_port))
      if (!before.count(end)) relays.insert(end);
    EXPECT_FALSE(relays.empty()) << "the relay holds no connection to the origin";
    ::close(out[0]);
    int status = 0;
    bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    EXPECT_TRUE(ended) << "the relay kept running after its output closed";
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(Eventually([&] {
      const std::set<std::string> now = ConnectionsTo(c.origin_port);
      return std::none_of(relays.begin(), relays.end(),
                          [&](const std::string& end) { return now.count(end) > 0; });
    })) << "a connection to the origin is still open";
  }
}

// What an administrator sees: one line for every relay that ends in an error page, nothing for
// one that succeeds.
TEST_F(CgiEndToEnd, ErrorLogNamesEveryFailedRelay) {
  std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/f.bin";
  std::string missing = origin_->Url("/docs/nothing.html");
  CurlResponse a = CurlGet(host_.Url(refused), client_, "refused");
  EXPECT_EQ(a.status, 502);
  ExpectLogLine("tarnwick: " + refused + ": connect: Connection refused. (10061)");
  CurlResponse b = CurlGet(host_.Url(missing), client_, "missing");
  EXPECT_EQ(b.status, 404);
  ExpectLogLine("tarnwick: " + missing + ": head: 404 Not Found");

  const std::string before = host_.ErrorLog();
  CurlResponse ok = CurlGet(host_.Url(origin_->Url("/docs/page.html")), client_, "ok");
  EXPECT_EQ(ok.status, 200);
  CurlResponse ftp_ok = CurlGet(host_.Url("ftp://127.0.0.1/pub/notes.txt"), client_, "ftp-ok");
  EXPECT_EQ(ftp_ok.status, 200);
  // The relays have ended (their answers are complete), and wrote nothing.
  EXPECT_TRUE(Eventually([&] { return host_.RelayProcesses().empty(); }));
  EXPECT_EQ(host_.ErrorLog(), before);
}

// Download tools see a failure as a failure: a non-zero exit and no file that holds a page.
TEST_F(CgiEndToEnd, DownloadToolsFailOnMissingFilesAndUnreachableHosts) {
  std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort()) + "/f.bin";
  const struct {
    std::string name, query, log;
  } cases[] = {
      {"missing", origin_->Url("/pub/missing.bin"),
       "tarnwick: " + origin_->Url("/pub/missing.bin") + ": head: 404 Not Found"},
      {"ftp-missing", "ftp://127.0.0.1/pub/missing.bin",
       "tarnwick: ftp://127.0.0.1/pub/missing.bin: retr: 550 Failed to open file."},
      {"unreachable", unreachable,
       "tarnwick: " + unreachable + ": connect: Connection refused. (10061)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string saved = client_.File(c.name + ".curl");
    CommandResult curl = RunCommand(
        {"curl", "-s", "-f", "--globoff", "-o", saved, host_.Url(c.query)}, "/dev/null", 30s);
    EXPECT_EQ(curl.exit_code, 22);
    EXPECT_FALSE(std::filesystem::exists(saved));
    std::string dir = client_.File(c.name + "-wget");
    std::filesystem::create_directories(dir);
    CommandResult wget =
        RunCommand({"wget", "-q", "--tries=1", "-P", dir, host_.Url(c.query)}, "/dev/null", 30s);
    EXPECT_EQ(wget.exit_code, 8) << "wget: server issued an error response";
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "wget saved a file";
    ExpectLogLine(c.log);
    ExpectLogLine(c.log);
  }
}

// A broken download resumed by the client's own tool: the relay passes the range on to nginx,
// or restarts the vsftpd transfer, and the joined file is the original byte for byte.
TEST_F(CgiEndToEnd, ClientsResumeLargeFiles) {
  std::string big = WritePatternFile(root_.File("pub/large.bin"), 24 * kMiB + 11, 3);
  const FileDigest expected = DigestOf(big);
  const std::string original = ReadFile(big);
  const struct {
    std::string name, query;
  } origins[] = {{"http", origin_->Url("/pub/large.bin")},
                 {"ftp", "ftp://127.0.0.1/pub/large.bin"}};
  for (const auto& o : origins) {
    for (const std::string tool : {"curl", "wget"}) {
      SCOPED_TRACE(o.name + " " + tool);
      // What a broken first attempt left behind.
      std::string partial =
          client_.Write(o.name + "-" + tool + ".part", original.substr(0, 9 * kMiB + 5));
      std::vector<std::string> argv =
          tool == "curl"
              ? std::vector<std::string>{"curl", "-s", "-f",    "--globoff",       "-C",
                                         "-",    "-o", partial, host_.Url(o.query)}
              : std::vector<std::string>{"wget", "-q", "-c", "-O", partial, host_.Url(o.query)};
      CommandResult r = RunCommand(argv, "/dev/null", 120s);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(DigestOf(partial), expected) << "the resumed file differs from the original";
      std::filesystem::remove(partial);
    }
  }
}

// curl -OJ saves under the name the relay gives, not the program's ("tarnwick"); curl -I gets
// the header block alone, length and name included.
TEST_F(CgiEndToEnd, FileNameAndHeaderBlockOnly) {
  const std::string names_dir = client_.File("names");
  std::filesystem::create_directories(names_dir);
  for (const std::string& query :
       {origin_->Url("/pub/notes.txt"), std::string("ftp://127.0.0.1/pub/data.bin")}) {
    SCOPED_TRACE(query);
    CommandResult r = RunCommand(
        {"curl", "-s", "-f", "--globoff", "--output-dir", names_dir, "-O", "-J", host_.Url(query)},
        "/dev/null", 30s);
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_EQ(ReadFile(names_dir + "/notes.txt"), "a few words\n");
  EXPECT_EQ(DigestOf(names_dir + "/data.bin"), DigestOf(small_));
  EXPECT_FALSE(std::filesystem::exists(names_dir + "/tarnwick"));

  for (const std::string& query :
       {origin_->Url("/pub/data.bin"), std::string("ftp://127.0.0.1/pub/data.bin")}) {
    SCOPED_TRACE(query);
    std::string out = client_.File("head.out");
    CommandResult r = RunCommand({"curl", "-s", "-I", "--globoff", host_.Url(query)}, out, 30s);
    EXPECT_EQ(r.exit_code, 0);
    const std::string head = ReadFile(out);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(
        head.find("Content-Length: " + std::to_string(std::filesystem::file_size(small_)) + "\r\n"),
        std::string::npos)
        << head;
    EXPECT_NE(head.find("Content-Disposition: inline; filename=\"data.bin\"\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "a body followed the header block";
  }
}

// An https:// address end to end: the site gives the relay its trust store through the
// environment, as a web server's configuration would.
class CgiHttpsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestPki::Issued certificate = pki_.Issue("server", "IP:127.0.0.1, DNS:localhost");
    NginxTlsOptions options;
    options.certificate = certificate.certificate;
    options.key = certificate.key;
    origin_ = std::make_unique<NginxTlsOrigin>(root_.Path(), options);
    host_ = std::make_unique<CgiHost>(
        RelayProgram(), std::map<std::string, std::string>{{"SSL_CERT_FILE", pki_.CaFile()}});
  }

  void TearDown() override {
    std::istringstream log(host_->ErrorLog());
    for (std::string line; std::getline(log, line);)
      EXPECT_NE(line.find("(server.c."), std::string::npos) << "web server log: " << line;
  }

  TestPki pki_;
  TempDir root_;
  TempDir client_;
  std::unique_ptr<NginxTlsOrigin> origin_;
  std::unique_ptr<CgiHost> host_;
};

TEST_F(CgiHttpsEndToEnd, FileArrivesWholeAndALeavingClientStopsTheRelay) {
  const std::string file = WritePatternFile(root_.File("pub/file.bin"), 20 * kMiB + 9, 4);
  CurlResponse r = CurlGet(host_->Url(origin_->Url("/pub/file.bin")), client_, "file", 60s);
  EXPECT_EQ(r.curl_exit, 0);
  EXPECT_EQ(r.status, 200) << r.headers;
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream") << r.headers;
  EXPECT_EQ(DigestOf(r.body_file), DigestOf(file)) << "body differs from the origin";

  // Sparse: a file that takes long enough to relay that the client can leave in the middle.
  const std::string huge = root_.File("pub/huge.bin");
  { std::ofstream create(huge); }
  std::filesystem::resize_file(huge, 1024 * kMiB);
  std::filesystem::permissions(huge, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  ReadSomeThenLeave(host_->Port(), "/cgi-bin/tarnwick?" + origin_->Url("/pub/huge.bin"), 64 * 1024,
                    [&] {
                      EXPECT_FALSE(host_->RelayProcesses().empty());
                      EXPECT_GT(EstablishedConnections(origin_->Port()), 0);
                    });
  EXPECT_TRUE(Eventually([&] { return host_->RelayProcesses().empty(); }))
      << "a relay process is still running";
  EXPECT_TRUE(Eventually([&] { return EstablishedConnections(origin_->Port()) == 0; }))
      << "a connection to the origin is still open";
}

// Each CGI example of the package as it is in the sources, on its web server as Debian sets it
// up, the program and the start page in this test's folders: a file arrives byte for byte with
// its length (Apache 2.4.59 and later keep it only with ap_trust_cgilike_cl), the start page is
// served, and a failed relay's log line reaches the web server's error log (lighttpd keeps it
// only with a breakage log). Apache starts, and passes `apache2ctl configtest`, without a
// warning (no alias beside Debian's /cgi-bin/).
TEST(CgiExamples, EachWebServerRelaysWithTheLengthAndLogsFailures) {
  TempDir root, client, cgi;
  const std::string data = WritePatternFile(root.File("pub/data.bin"), 12 * 1024 * 1024 + 3, 5);
  NginxOrigin origin(root.Path());
  std::filesystem::copy_file(RelayProgram(), cgi.File("tarnwick"));
  ::chmod(cgi.File("tarnwick").c_str(), 0755);
  const std::string web = std::string(TARNWICK_SOURCE_DIR) + "/web";
  const std::function<std::unique_ptr<WebServer>()> hosts[] = {
      [&] {
        auto apache = ApacheCgid(cgi.Path(), web);
        EXPECT_EQ(apache->Warnings(), "");
        return std::unique_ptr<WebServer>(std::move(apache));
      },
      [&] { return LighttpdCgi(cgi.Path(), web); },
      [&] { return NginxFcgiwrap(cgi.Path(), web); },
  };
  for (const auto& start : hosts) {
    const std::unique_ptr<WebServer> host = start();
    SCOPED_TRACE(host->Name());
    const CurlResponse file = CurlGet(host->RelayUrl(origin.Url("/pub/data.bin")), client, "file");
    EXPECT_EQ(file.status, 200) << host->ErrorLog();
    EXPECT_EQ(file.Header("Content-Length"), std::to_string(std::filesystem::file_size(data)))
        << file.headers;
    EXPECT_EQ(DigestOf(file.body_file), DigestOf(data));
    const CurlResponse page = CurlGet(host->StartPageUrl(), client, "page");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(ReadFile(page.body_file), ReadFile(web + "/index.html"));
    const std::string gone = "http://127.0.0.1:" + std::to_string(FreePort()) + "/gone";
    EXPECT_EQ(CurlGet(host->RelayUrl(gone), client, "gone").status, 502);
    EXPECT_TRUE(Eventually([&] {
      return host->ErrorLog().find("tarnwick: " + gone + ": connect: ") != std::string::npos;
    })) << host->ErrorLog();
  }
}

}  // namespace
