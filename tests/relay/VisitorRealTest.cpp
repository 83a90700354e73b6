// What a visitor meets through a real web server (lighttpd running the program as a CGI program):
// relayed pages that headless Chromium shows without their scripts and without the relay site's
// cookies, images that still show, only GET and HEAD relayed, and pages in the visitor's
// language.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "CgiHost.h"
#include "RealServers.h"
#include "Shell.h"
#include "TestUtil.h"
#include "relay/Pages.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kSource = TARNWICK_SOURCE_DIR;

// A 2 by 2 pixel PNG.
const std::string kPng(
    "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00"
    "\x02\x08\x02\x00\x00\x00\xFD\xD4\x9A\x73\x00\x00\x00\x16\x49\x44\x41\x54\x78\x9C\x63\xFC\xCF"
    "\xC0\xC0\xC0\xC0\xC0\xC4\xC0\xC0\xC0\xC0\xC0\x00\x00\x0D\x1D\x01\x03\x6A\xC2\x9B\xE9\x00\x00"
    "\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
    79);

// A page whose script, where it runs, shows the cookies of the site it runs as.
const std::string kScriptedPage =
    "<html><body><p id=out>untouched</p><script>"
    "document.getElementById('out').textContent = 'cookie:' + document.cookie;"
    "</script></body></html>";

std::map<std::string, std::string> Lines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) values[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return values;
}

TEST(RelayInBrowser, RelayedPageRunsNoScriptAndSeesNoCookieWhileImagesShow) {
  TempDir root, client;
  root.Write("p.html", kScriptedPage);
  root.Write("i.png", kPng);
  root.Write("d.pdf", "%PDF-1.4\n%%EOF\n");
  NginxOrigin origin(root.Path());
  CgiHost host;

  // Every response carries nosniff; all but a PDF the sandbox.
  const struct {
    std::string path;
    bool sandboxed;
  } files[] = {{"/p.html", true}, {"/i.png", true}, {"/d.pdf", false}, {"/missing", true}};
  for (const auto& f : files) {
    const CurlResponse r = CurlGet(host.Url(origin.Url(f.path)), client, "headers");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << f.path << "\n" << r.headers;
    EXPECT_EQ(r.Header("Content-Security-Policy"), f.sandboxed ? "sandbox" : "") << f.path << "\n"
                                                                                 << r.headers;
  }

  ShellResult browser =
      RunShell("/usr/bin/python3 " + ShellQuote(kSource + "/tests/relay/relay_browser.py") + " " +
                   ShellQuote(host.Url(origin.Url("/p.html"))) + " " +
                   ShellQuote(host.Url(origin.Url("/i.png"))),
               4min);
  ASSERT_EQ(browser.exit_code, 0) << browser.output;
  const auto seen = Lines(browser.output);
  // The browser holds the site's cookie, and the relayed page neither ran nor saw it.
  EXPECT_EQ(seen.count("cookie") ? seen.at("cookie") : "", "relay-site-secret") << browser.output;
  EXPECT_EQ(seen.count("out") ? seen.at("out") : "", "untouched") << browser.output;
  EXPECT_EQ(seen.count("image") ? seen.at("image") : "", "2") << browser.output;
}

// A listening socket that nobody must reach: a connection attempt leaves a pending connection.
class Tripwire {
 public:
  Tripwire() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      throw std::runtime_error("tripwire: cannot listen");
    port_ = ntohs(a.sin_port);
  }
  ~Tripwire() { ::close(fd_); }
  int Port() const { return port_; }
  bool Touched() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(RelayMethods, OnlyGetAndHeadAreRelayed) {
  TempDir client;
  Tripwire origin;
  CgiHost host;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f";
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    const CurlResponse r =
        CurlGet(host.Url(url), client, "method", 30s, {"-X", method, "--data-binary", "body"});
    EXPECT_EQ(r.status, 405) << r.headers;
    EXPECT_EQ(r.Header("Allow"), "GET, HEAD") << r.headers;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << r.headers;
    EXPECT_EQ(ReadFile(r.body_file), SplitResponse(std::string(Pages::MethodNotAllowed())).second);
  }
  EXPECT_FALSE(origin.Touched()) << "a request of another method reached the origin";
}

// TARNWICK_PAGES=auto: the visitor's Accept-Language chooses, through the web server.
TEST(RelayPagesLanguage, AcceptLanguageOfTheVisitorChooses) {
  TempDir client;
  CgiHost host(RelayProgram(), {{"TARNWICK_PAGES", "auto"}});
  // Nothing listens there: the connection is refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/f";
  const std::string japanese =
      SplitResponse(std::string(Pages::HttpInformationError(502, url, ""))).second;
  const std::string english = "The file's information could not be fetched\r\nURL: " + url +
                              "\r\nResult: Connection refused. (10061)\r\n---\r\nTarnwick 1.10";
  const struct {
    const char* accept_language;  // nullptr: no header
    std::string type;
    std::string body;
  } cases[] = {
      {nullptr, "text/plain; charset=Shift_JIS", japanese},
      {"ja,en;q=0.5", "text/plain; charset=Shift_JIS", japanese},
      {"en-GB,en;q=0.9,ja;q=0.5", "text/plain; charset=UTF-8", english},
      {"de", "text/plain; charset=UTF-8", english},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept_language ? c.accept_language : "(none)");
    std::vector<std::string> options;
    if (c.accept_language) options = {"-H", std::string("Accept-Language: ") + c.accept_language};
    const CurlResponse r = CurlGet(host.Url(url), client, "page", 30s, options);
    EXPECT_EQ(r.status, 502) << r.headers;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << r.headers;
    EXPECT_EQ(ReadFile(r.body_file), c.body);
  }
}

// Parts and resumption as download tools use them, through lighttpd, from nginx and from vsftpd:
// aria2 fetching one file over four connections at once, curl asking for single ranges (a
// suffix among them), several ranges, a range beyond the end, and If-Range. (curl -C - and
// wget -c: CgiEndToEnd.ClientsResumeLargeFiles.)
TEST(RelayRangesWithRealClients, PartsArriveByteForByte) {
  RequireProgram("aria2c");
  constexpr int64_t kSize = 6 * 1024 * 1024 + 3;
  TempDir root, client;
  const std::string file = WritePatternFile(root.File("pub/data.bin"), kSize, 9);
  const std::string original = ReadFile(file);
  NginxOrigin origin(root.Path());
  VsftpdServer ftp(root.Path());
  CgiHost host;
  const std::string size = std::to_string(kSize);
  const struct {
    std::string name, address;
    bool has_etag;
  } origins[] = {{"http", origin.Url("/pub/data.bin"), true},
                 {"ftp", "ftp://127.0.0.1/pub/data.bin", false}};
  for (const auto& o : origins) {
    SCOPED_TRACE(o.name);
    const std::string url = host.Url(o.address);
    const std::string folder = client.File(o.name + "-aria2");
    CommandResult aria2 =
        RunCommand({"aria2c", "--no-conf", "-q", "-x", "4", "-s", "4", "--min-split-size=1M",
                    "--file-allocation=none", "--allow-overwrite=true",
                    "--auto-file-renaming=false", "--max-tries=1", "--connect-timeout=30",
                    "--timeout=60", "-d", folder, "-o", "data.bin", url},
                   "/dev/null", 180s);
    EXPECT_EQ(aria2.exit_code, 0);
    EXPECT_EQ(DigestOf(folder + "/data.bin"), DigestOf(file)) << "aria2's file differs";

    const CurlResponse whole = CurlGet(url, client, "whole", 60s, {"-I"});
    EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes") << whole.headers;
    EXPECT_FALSE(whole.Header("Last-Modified").empty()) << whole.headers;
    EXPECT_EQ(whole.Header("ETag").empty(), !o.has_etag) << whole.headers;
    const std::string date = whole.Header("Last-Modified");

    const struct {
      std::string name;
      std::vector<std::string> options;
      int status;
      std::string content_range;
      std::string body;  // "" for the 416 page, whose body is not the file's
    } cases[] = {
        {"closed", {"-r", "100-199"}, 206, "bytes 100-199/" + size, original.substr(100, 100)},
        {"open",
         {"-r", std::to_string(kSize - 10) + "-"},
         206,
         "bytes " + std::to_string(kSize - 10) + "-" + std::to_string(kSize - 1) + "/" + size,
         original.substr(kSize - 10)},
        {"suffix",
         {"-r", "-7"},
         206,
         "bytes " + std::to_string(kSize - 7) + "-" + std::to_string(kSize - 1) + "/" + size,
         original.substr(kSize - 7)},
        {"several", {"-r", "0-1,5-6"}, 200, "", original},
        {"beyond the end", {"-r", size + "-"}, 416, "bytes */" + size, ""},
        {"If-Range of the file's date",
         {"-r", "5-9", "-H", "If-Range: " + date},
         206,
         "bytes 5-9/" + size,
         original.substr(5, 5)},
        {"If-Range of another date",
         {"-r", "5-9", "-H", "If-Range: Thu, 01 Jan 1998 00:00:00 GMT"},
         200,
         "",
         original},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const CurlResponse r = CurlGet(url, client, "part", 60s, c.options);
      EXPECT_EQ(r.status, c.status) << r.headers;
      EXPECT_EQ(r.Header("Content-Range"), c.content_range) << r.headers;
      if (!c.body.empty()) {
        EXPECT_TRUE(ReadFile(r.body_file) == c.body) << "the part differs";
      }
    }
  }
}

}  // namespace
