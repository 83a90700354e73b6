// What an administrator reads: every example configuration of the package is shown whole in the
// README and named in the manual page (one text, so the two cannot drift apart), and the Windows
// zip's INSTALL.txt is complete on its own, with Windows' line ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Shell.h"
#include "TestUtil.h"
#include "relay/Settings.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kSource = TARNWICK_SOURCE_DIR;

// A file's text as a Markdown code block: every line but an empty one indented by four blanks.
std::string Indented(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    if (line_start && c != '\n') out += "    ";
    out += c;
    line_start = c == '\n';
  }
  return out;
}

TEST(Examples, ReadmeShowsEachWholeAndTheManualNamesEach) {
  const std::string readme = ReadFile(kSource + "/README.md");
  const std::string manual = ReadFile(kSource + "/packaging/tarnwick.8");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kSource + "/packaging/examples"))
    names.insert(entry.path().filename().string());
  // Each server and way the README documents has its file.
  for (const char* expected :
       {"apache2.conf", "apache2-fcgid.conf", "apache2-proxy-fcgi.conf", "lighttpd.conf",
        "lighttpd-fastcgi.conf", "nginx.conf", "nginx-resident.conf",
        "nginx-resident-upstream.conf", "spawn-fcgi.sh"})
    EXPECT_TRUE(names.count(expected)) << expected;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string text = ReadFile(kSource + "/packaging/examples/" + name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(readme.find("\n\n" + Indented(text) + "\n"), std::string::npos)
        << "the README does not show this file whole, as it is";
    std::string escaped;  // as groff source writes a file name: "-" as "\-"
    for (const char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(manual.find(escaped), std::string::npos) << "the manual page does not name it";
  }
}

// A web server that gives up on the relay first answers with its own page, and the relay's page
// and log line are lost: every example waits longer than the relay's default time-out, in each
// place the relay is reached.
TEST(Examples, EachWaitsLongerThanTheRelay) {
  constexpr int kWait = 300;
  static_assert(kWait > Settings::kDefaultTimeoutSeconds);
  const std::string wait = std::to_string(kWait);
  const struct {
    std::string file, setting;
    int places;
  } cases[] = {
      {"apache2.conf", "CGIDScriptTimeout " + wait, 1},
      {"apache2.conf", "CGIScriptTimeout " + wait, 1},
      {"apache2-fcgid.conf", "FcgidIOTimeout " + wait, 1},
      {"apache2-proxy-fcgi.conf", "timeout=" + wait, 1},
      {"lighttpd.conf", "\"read-timeout\" => " + wait, 1},
      {"lighttpd-fastcgi.conf", "\"read-timeout\" => " + wait, 1},
      {"nginx.conf", "fastcgi_read_timeout " + wait + "s;", 1},
      {"nginx-resident.conf", "fastcgi_read_timeout " + wait + "s;", 2},
  };
  for (const auto& c : cases) {
    const std::string text = ReadFile(kSource + "/packaging/examples/" + c.file);
    int found = 0;
    for (size_t at = text.find(c.setting); at != std::string::npos;
         at = text.find(c.setting, at + 1))
      ++found;
    EXPECT_EQ(found, c.places) << c.file << ": " << c.setting;
  }
}

// The zip that `make windows` (and the Windows test build) makes beside the exe.
TEST(WindowsZip, InstallTextIsCompleteOnItsOwnWithCrLf) {
  const std::string zip = TARNWICK_WINDOWS_ZIP;
  ASSERT_TRUE(std::filesystem::is_regular_file(zip)) << zip;
  const ShellResult members = RunShell("unzip -Z1 " + ShellQuote(zip), 30s);
  ASSERT_EQ(members.exit_code, 0) << members.output;
  EXPECT_EQ(members.output, "tarnwick.exe\nINSTALL.txt\n");
  const ShellResult text = RunShell("unzip -p " + ShellQuote(zip) + " INSTALL.txt", 30s);
  ASSERT_EQ(text.exit_code, 0);
  const std::string& install = text.output;
  for (size_t i = 0; i < install.size(); ++i) {
    if (install[i] == '\n') {
      ASSERT_TRUE(i > 0 && install[i - 1] == '\r') << "a bare LF at " << i;
    }
    if (install[i] == '\r') {
      ASSERT_TRUE(i + 1 < install.size() && install[i + 1] == '\n') << "a bare CR at " << i;
    }
  }
  EXPECT_TRUE(install.ends_with("\r\n"));
  // Every setting of the README's table, the steps for both web servers and the log file; and no
  // pointer to a README the zip does not hold.
  const std::string readme = ReadFile(kSource + "/README.md");
  const size_t table = readme.find("| variable | values | default | invalid value |");
  ASSERT_NE(table, std::string::npos);
  const size_t table_end = readme.find("\n\n", table);
  for (size_t at = readme.find("| `TARNWICK_", table); at < table_end;
       at = readme.find("| `TARNWICK_", at + 1)) {
    const std::string name = readme.substr(at + 3, readme.find('`', at + 3) - at - 3);
    EXPECT_NE(install.find(name), std::string::npos) << name;
  }
  for (const char* part :
       {"IIS", "ISAPI and CGI Restrictions", "Add Script Map", "appcmd", "Apache for Windows",
        "ScriptAlias", "ap_trust_cgilike_cl", "TARNWICK_LOG_FILE=C:\\tarnwick\\log\\tarnwick.log",
        "tarnwick: <address>: <step>: <reason>", "SSL_CERT_FILE"})
    EXPECT_NE(install.find(part), std::string::npos) << part;
  EXPECT_EQ(install.find("README"), std::string::npos);
}

}  // namespace
