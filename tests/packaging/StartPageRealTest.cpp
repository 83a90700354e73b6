// The start page as a visitor meets it: `make serve`'s script serves it at "/" of its lighttpd
// and prints that address first; headless Chromium types an address into it, may tick "write
// the address backwards", presses the button, and the relayed file arrives byte for byte. The
// web server's access log shows the query string the relay was given. Screenshots of the page
// are left in the build folder (artifacts/).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "CgiHost.h"
#include "RealServers.h"
#include "Shell.h"
#include "TestUtil.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSource = TARNWICK_SOURCE_DIR;

std::string Reversed(const std::string& s) {
  return std::string(s.rbegin(), s.rend());
}

// scripts/serve.sh with the tested build of the program, until the object goes.
class Serve {
 public:
  Serve() {
    port_ = FreePort();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"env", "SERVE_PORT=" + std::to_string(port_),
                                 "BUILD=" + fs::path(TARNWICK_BINARY).parent_path().string(),
                                 "bash", kSource + "/scripts/serve.sh"},
        log_.File("serve.log"));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Output().find("Press Ctrl-C") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !process_->Running())
        throw std::runtime_error("make serve's script did not come up:\n" + Output());
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Serve() { process_->Stop(); }
  int Port() const { return port_; }
  std::string Output() const { return ReadFile(log_.File("serve.log")); }
  // The access log that the script names.
  std::string AccessLog() const {
    const std::string output = Output();
    const std::string label = "Web server logs: ";
    size_t at = output.find(label);
    if (at == std::string::npos) return "";
    size_t comma = output.find(", ", at);
    size_t end = output.find('\n', comma);
    return ReadFile(output.substr(comma + 2, end - comma - 2));
  }

 private:
  TempDir log_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST(StartPage, BrowserFetchesThroughTheRelayPlainAndBackwards) {
  TempDir root, client, downloads;
  const std::map<std::string, std::string> files = {
      {"data.bin", root.Write("pub/data.bin", PatternBytes(1024 * 1024 + 3, 21))},
      {"a#b.bin", root.Write("pub/a#b.bin", PatternBytes(200 * 1024 + 1, 22))},
      {"two words.bin", root.Write("pub/two words.bin", PatternBytes(300 * 1024 + 5, 23))},
  };
  NginxOrigin origin(root.Path());
  Serve serve;

  // The first thing printed is the start page's address, and the page there is web/index.html.
  const std::string start = "http://127.0.0.1:" + std::to_string(serve.Port()) + "/";
  ASSERT_TRUE(serve.Output().starts_with("Start page: " + start + "\n")) << serve.Output();
  CurlResponse page = CurlGet(start, client, "start");
  EXPECT_EQ(page.status, 200) << page.headers;
  EXPECT_TRUE(page.Header("Content-Type").starts_with("text/html")) << page.headers;
  EXPECT_EQ(ReadFile(page.body_file), ReadFile(kSource + "/web/index.html"));

  const std::string origin_root = "127.0.0.1:" + std::to_string(origin.Port()) + "/pub/";
  const struct {
    std::string name;
    bool backwards;
    std::string typed;
    std::string file;
    std::string query;  // what the relay must be given
  } cases[] = {
      {"plain", false, "http://" + origin_root + "data.bin", "data.bin",
       "http://" + origin_root + "data.bin"},
      // "#" becomes "%23" before reversing, so the relay reads the address back whole.
      {"backwards", true, "http://" + origin_root + "a#b.bin", "a#b.bin",
       Reversed("http://" + origin_root + "a%23b.bin")},
      // Blanks around are dropped, one inside is escaped before reversing, and an address
      // without a scheme is taken as http.
      {"backwards-space-no-scheme", true, "  " + origin_root + "two words.bin ", "two words.bin",
       Reversed("http://" + origin_root + "two%20words.bin")},
  };

  const std::string artifacts = std::string(TARNWICK_TEST_BUILD_DIR) + "/artifacts";
  fs::create_directories(artifacts);
  const std::string screenshots = artifacts + "/start-page";
  fs::remove(screenshots + "-desktop.png");
  fs::remove(screenshots + "-phone.png");
  std::string command =
      "/usr/bin/python3 " + ShellQuote(kSource + "/tests/packaging/start_page_browser.py") + " " +
      ShellQuote(start) + " " + ShellQuote(screenshots) + " " + ShellQuote(downloads.Path());
  for (const auto& c : cases) command += " " + ShellQuote((c.backwards ? "1" : "0") + c.typed);
  ShellResult browser = RunShell(command, 4min);
  ASSERT_EQ(browser.exit_code, 0) << browser.output;

  std::vector<std::string> links, downloaded, urls;
  std::string tabs;
  std::istringstream lines(browser.output);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
    if (key == "link") links.push_back(value);
    if (key == "download") downloaded.push_back(value);
    if (key == "url") urls.push_back(value);
    if (key == "tabs") tabs = value;
  }
  ASSERT_EQ(downloaded.size(), std::size(cases)) << browser.output;
  ASSERT_EQ(links.size(), std::size(cases)) << browser.output;

  // lighttpd writes its access log in batches: wait until every relay request is in it.
  auto request_line = [](const std::string& query) {
    return "\"GET /cgi-bin/tarnwick?" + query + " HTTP/1.1\"";
  };
  std::string access_log;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;;) {
    access_log = serve.AccessLog();
    bool all = true;
    for (const auto& c : cases)
      all = all && access_log.find(request_line(c.query)) != std::string::npos;
    if (all || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string relay_link =
        "http://127.0.0.1:" + std::to_string(serve.Port()) + "/cgi-bin/tarnwick?" + c.query;
    EXPECT_EQ(links[i], relay_link);
    EXPECT_EQ(DigestOf(downloaded[i]), DigestOf(files.at(c.file))) << "body differs";
    EXPECT_NE(access_log.find(request_line(c.query)), std::string::npos)
        << "the relay was not given " << c.query << ":\n"
        << access_log;
    // The link opened in the same tab: a download leaves the page where it was.
    EXPECT_EQ(urls[i], start);
  }
  EXPECT_EQ(tabs, "1");
  for (const char* shot : {"-desktop.png", "-phone.png"}) {
    const std::string png = ReadFile(screenshots + shot);
    EXPECT_TRUE(png.starts_with("\x89PNG")) << screenshots + shot;
  }
}

}  // namespace
