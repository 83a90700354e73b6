// What an administrator meets: `make install` with DESTDIR and PREFIX, and the Debian package
// that `make deb` builds. lintian checks the package, dpkg installs it on this machine, and
// Apache, lighttpd and nginx with fcgiwrap, each configured by the package's own installed
// example, run the installed program: files and an FTP listing arrive byte for byte, and so does
// the start page. The command on PATH works as the README shows it, the resident server it
// starts included. The package is removed again at the end.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "CgiHost.h"
#include "FcgiClient.h"
#include "RealServers.h"
#include "Shell.h"
#include "TestUtil.h"
#include "WebServers.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSource = TARNWICK_SOURCE_DIR;
const std::string kVersion = TARNWICK_VERSION;
// One release build serves both `make deb` and `make install`, and is kept between runs.
const std::string kReleaseBuild = std::string(TARNWICK_TEST_BUILD_DIR) + "/packaging-release";
constexpr auto kBuildLimit = 15min;

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Architecture() {
  return Trimmed(RunShell("dpkg --print-architecture", 30s).output);
}

// `make deb`, then the path of the package it announces.
std::string MakeDeb() {
  ShellResult r = RunShell(
      "make -s -C " + ShellQuote(kSource) + " deb JOBS=2 DEB_BUILD=" + ShellQuote(kReleaseBuild),
      kBuildLimit);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string expected =
      kReleaseBuild + "/tarnwick_" + kVersion + "_" + Architecture() + ".deb";
  EXPECT_NE(r.output.find(expected), std::string::npos)
      << "make deb did not announce " << expected << ":\n"
      << r.output;
  return expected;
}

std::string Field(const std::string& deb, const std::string& name) {
  return Trimmed(RunShell("dpkg-deb -f " + ShellQuote(deb) + " " + name, 30s).output);
}

struct Entry {
  std::string path;
  std::string mode;
};

// Every file the package or `make install` must put in place, relative to the root, with its
// mode; `prefix` is where everything but the program goes.
// The settings file's folder, as GNU's rules place it for `prefix`: /etc for /usr, /etc/opt/PKG
// for /opt/PKG, else under the prefix.
std::string SettingsFolder(const std::string& prefix) {
  if (prefix == "usr") return "etc/tarnwick";
  if (prefix.starts_with("opt/")) return "etc/" + prefix + "/tarnwick";
  return prefix + "/etc/tarnwick";
}

std::vector<Entry> ExpectedFiles(const std::string& prefix) {
  return {
      {SettingsFolder(prefix) + "/settings", "-rw-r--r--"},
      {"usr/lib/cgi-bin/tarnwick", "-rwxr-xr-x"},
      {prefix + "/share/man/man8/tarnwick.8.gz", "-rw-r--r--"},
      {prefix + "/share/tarnwick/index.html", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/copyright", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/changelog.gz", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/examples/apache2.conf", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/examples/apache2-fcgid.conf", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/examples/apache2-proxy-fcgi.conf", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/examples/lighttpd.conf", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/examples/lighttpd-fastcgi.conf", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/examples/nginx.conf", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/examples/nginx-resident.conf", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/examples/nginx-resident-upstream.conf", "-rw-r--r--"},
      {prefix + "/share/doc/tarnwick/examples/spawn-fcgi.sh", "-rw-r--r--"},
      {prefix + "/share/lintian/overrides/tarnwick", "-rw-r--r--"},
      {prefix + "/lib/systemd/system/tarnwick.socket", "-rw-r--r--"},
      {prefix + "/lib/systemd/system/tarnwick.service", "-rw-r--r--"},
  };
}

// Checks an unpacked tree: every file in place with its mode, the program stripped of
// everything a debugger or a linker would read, the start page and the man page as in the
// sources.
void CheckTree(const std::string& root, const std::string& prefix) {
  for (const Entry& e : ExpectedFiles(prefix)) {
    SCOPED_TRACE(e.path);
    const std::string path = root + "/" + e.path;
    ASSERT_TRUE(fs::is_regular_file(path));
    ShellResult mode = RunShell("stat -c %A " + ShellQuote(path), 30s);
    EXPECT_EQ(Trimmed(mode.output), e.mode);
  }
  ShellResult sections =
      RunShell("readelf -S -W " + ShellQuote(root + "/usr/lib/cgi-bin/tarnwick"), 30s);
  ASSERT_EQ(sections.exit_code, 0) << sections.output;
  for (const char* section : {".symtab", ".debug_info", ".comment"})
    EXPECT_EQ(sections.output.find(std::string(" ") + section + " "), std::string::npos)
        << section << " left in the program";
  EXPECT_EQ(ReadFile(root + "/" + prefix + "/share/tarnwick/index.html"),
            ReadFile(kSource + "/web/index.html"));
  EXPECT_EQ(ReadFile(root + "/" + SettingsFolder(prefix) + "/settings"),
            ReadFile(kSource + "/packaging/etc/settings"));
  // The command: a link to the program, relative within one tree (Debian's policy), absolute
  // from another.
  const std::string command = root + "/" + prefix + "/sbin/tarnwick";
  ASSERT_TRUE(fs::is_symlink(command));
  const std::string target = fs::read_symlink(command).string();
  if (prefix == "usr")
    EXPECT_EQ(target, "../lib/cgi-bin/tarnwick");
  else
    EXPECT_EQ(target, "/usr/lib/cgi-bin/tarnwick");
  ShellResult man =
      RunShell("zcat " + ShellQuote(root + "/" + prefix + "/share/man/man8/tarnwick.8.gz"), 30s);
  EXPECT_EQ(man.output, ReadFile(kSource + "/packaging/tarnwick.8"));
}

TEST(DebianPackage, BuildsWithItsFilesAndPassesLintian) {
  const std::string deb = MakeDeb();
  ASSERT_TRUE(fs::is_regular_file(deb));

  EXPECT_EQ(Field(deb, "Package"), "tarnwick");
  EXPECT_EQ(Field(deb, "Version"), kVersion);
  EXPECT_EQ(Field(deb, "Architecture"), Architecture());
  // Every library the program needs is a dependency: those it links to as computed by
  // dpkg-shlibdeps (with versions), and libssl when it loads that at run time for https://.
  TempDir unpacked;
  ShellResult x =
      RunShell("dpkg-deb -x " + ShellQuote(deb) + " " + ShellQuote(unpacked.Path()), 60s);
  ASSERT_EQ(x.exit_code, 0) << x.output;
  const std::string program = unpacked.File("usr/lib/cgi-bin/tarnwick");
  const std::string depends = Field(deb, "Depends");
  const std::map<std::string, std::string> package_of = {
      {"libc.so.6", "libc6 (>="},
      {"libm.so.6", "libc6 (>="},
      // The program links the C++ run-time in; what that takes of the dynamic loader is libc6's.
      {"ld-linux-x86-64.so.2", "libc6 (>="},
      {"libstdc++.so.6", "libstdc++6 (>="},
      {"libgcc_s.so.1", "libgcc-s1 (>="},
  };
  ShellResult needed = RunShell("readelf -d -W " + ShellQuote(program) + " | grep NEEDED", 30s);
  ASSERT_NE(needed.output.find("[libc.so.6]"), std::string::npos) << needed.output;
  std::istringstream needed_lines(needed.output);
  for (std::string line; std::getline(needed_lines, line);) {
    const size_t open = line.find('['), close = line.find(']');
    const std::string soname = line.substr(open + 1, close - open - 1);
    ASSERT_TRUE(package_of.count(soname)) << "no known package for " << soname;
    EXPECT_NE(depends.find(package_of.at(soname)), std::string::npos) << soname << ": " << depends;
  }
  if (ReadFile(program).find("libssl.so.3") != std::string::npos) {
    EXPECT_NE(depends.find("libssl3"), std::string::npos) << depends;
  }

  // One maintainer script, the postinst that hands a running resident server over to the new
  // program file: installing never starts, stops or reconfigures a web server. The settings file
  // is the one conffile.
  ShellResult control = RunShell("dpkg-deb --ctrl-tarfile " + ShellQuote(deb) + " | tar -t", 30s);
  ASSERT_EQ(control.exit_code, 0) << control.output;
  std::istringstream members(control.output);
  for (std::string member; std::getline(members, member);)
    EXPECT_TRUE(member == "./" || member == "./control" || member == "./md5sums" ||
                member == "./conffiles" || member == "./postinst")
        << member;
  EXPECT_EQ(RunShell("dpkg-deb --info " + ShellQuote(deb) + " postinst", 30s).output,
            ReadFile(kSource + "/packaging/postinst"));
  EXPECT_EQ(RunShell("dpkg-deb --info " + ShellQuote(deb) + " conffiles", 30s).output,
            "/etc/tarnwick/settings\n");

  CheckTree(unpacked.Path(), "usr");
  // Nothing else: every file in the package is one of the expected ones.
  ShellResult files =
      RunShell("cd " + ShellQuote(unpacked.Path()) + " && find . -type f | sort", 30s);
  size_t count = 0;
  std::istringstream listed(files.output);
  for (std::string file; std::getline(listed, file);) ++count;
  EXPECT_EQ(count, ExpectedFiles("usr").size()) << files.output;
  ShellResult links = RunShell("cd " + ShellQuote(unpacked.Path()) + " && find . -type l", 30s);
  EXPECT_EQ(links.output, "./usr/sbin/tarnwick\n");

  ShellResult lintian =
      RunShell("lintian --fail-on error --display-info " + ShellQuote(deb), 10min);
  std::cout << "lintian " << deb << ":\n" << lintian.output;
  EXPECT_EQ(lintian.exit_code, 0) << lintian.output;
  EXPECT_EQ(lintian.output.find("\nE: "), std::string::npos) << lintian.output;
  EXPECT_FALSE(lintian.output.starts_with("E: ")) << lintian.output;
}

// Installing changes the machine, not only this test's folders: every test run on the machine
// (any checkout) holds this lock while the package is installed.
class MachineLock {
 public:
  MachineLock() {
    fd_ = ::open("/tmp/tarnwick-package-install.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open the install lock");
    auto deadline = std::chrono::steady_clock::now() + 10min;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("another test run kept the package installed for 10 minutes");
      std::this_thread::sleep_for(500ms);
    }
  }
  ~MachineLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// dpkg, waiting while another program (apt, say) holds dpkg's own lock.
ShellResult Dpkg(const std::string& arguments) {
  auto deadline = std::chrono::steady_clock::now() + 5min;
  for (;;) {
    ShellResult r = RunShell("dpkg " + arguments, 5min);
    const bool locked = r.exit_code != 0 && r.output.find("lock") != std::string::npos;
    if (!locked || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(2s);
  }
}

// The package installed for the life of the object, and purged afterwards whatever happened.
class InstalledPackage {
 public:
  explicit InstalledPackage(const std::string& deb) {
    Dpkg("--purge tarnwick");  // left over by a run that was killed
    ShellResult r = Dpkg("-i " + ShellQuote(deb));
    if (r.exit_code != 0) {
      Dpkg("--purge tarnwick");
      throw std::runtime_error("dpkg -i failed:\n" + r.output);
    }
  }
  ~InstalledPackage() {
    ShellResult r = Dpkg("--purge tarnwick");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(fs::exists(kInstalledProgram)) << "the package left its program behind";
  }

 private:
  MachineLock lock_;
};

TEST(DebianPackage, InstalledProgramRelaysUnderEveryExampleHost) {
  const std::string deb = MakeDeb();
  ASSERT_TRUE(fs::is_regular_file(deb));

  TempDir root, client;
  const std::string data = root.Write("pub/data.bin", PatternBytes(2 * 1024 * 1024 + 7, 17));
  const std::string hashed = root.Write("pub/a#b.bin", PatternBytes(100 * 1024 + 9, 18));
  NginxOrigin origin(root.Path());
  VsftpdServer ftp(root.Path());

  // What vsftpd itself lists, asked the way the relay asks (active mode); curl turns the
  // listing's CR LF into LF, the relay keeps CR LF.
  std::string direct = client.File("listing.direct");
  ASSERT_EQ(
      RunCommand({"curl", "-s", "-P", "127.0.0.1", "ftp://127.0.0.1/pub/"}, direct, 30s).exit_code,
      0);
  std::string listing;
  for (char ch : ReadFile(direct)) {
    if (ch == '\n') listing += '\r';
    listing += ch;
  }
  ASSERT_NE(listing.find("data.bin\r\n"), std::string::npos) << listing;

  InstalledPackage installed(deb);
  ASSERT_EQ(::access(kInstalledProgram.c_str(), X_OK), 0);
  ShellResult man = RunShell("man -w 8 tarnwick", 30s);
  EXPECT_EQ(Trimmed(man.output), "/usr/share/man/man8/tarnwick.8.gz");
  // The FastCGI server's units are installed, well formed (their program and manual page
  // exist), and not enabled: nothing starts by itself.
  const std::string units = "/usr/lib/systemd/system/";
  ShellResult verify = RunShell(
      "systemd-analyze verify " + units + "tarnwick.socket " + units + "tarnwick.service 2>&1",
      60s);
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
  EXPECT_NE(ReadFile(units + "tarnwick.service")
                .find("ExecStart=/usr/lib/cgi-bin/tarnwick --settings /etc/tarnwick/settings\n"),
            std::string::npos);
  // The settings file, every setting commented out, is a conffile: an administrator's edits
  // survive an upgrade.
  EXPECT_EQ(ReadFile("/etc/tarnwick/settings"), ReadFile(kSource + "/packaging/etc/settings"));
  const std::string conffiles = RunShell("dpkg-query -W -f '${Conffiles}' tarnwick", 30s).output;
  EXPECT_NE(conffiles.find(" /etc/tarnwick/settings "), std::string::npos) << conffiles;
  ShellResult enabled = RunShell("find /etc/systemd -name 'tarnwick.*'", 30s);
  EXPECT_EQ(enabled.output, "") << "the package enabled a unit";

  const std::string http = origin.Url("/pub/data.bin");
  // Reversed, the escape reads "32%": a web server that rewrote escapes in the query string
  // would break it.
  const std::string escaped = origin.Url("/pub/a%23b.bin");
  const struct {
    std::string name;
    std::string query;  // "" for the start page
    std::string content_type;
    std::string body_file;  // what the body must be, or
    std::string body;       // the body itself, when body_file is ""
  } cases[] = {
      {"http", http, "application/octet-stream", data, ""},
      {"http-reversed", std::string(http.rbegin(), http.rend()), "application/octet-stream", data,
       ""},
      {"http-reversed-escape", std::string(escaped.rbegin(), escaped.rend()),
       "application/octet-stream", hashed, ""},
      {"ftp-file", "ftp://127.0.0.1/pub/data.bin", "application/octet-stream", data, ""},
      {"ftp-listing", "ftp://127.0.0.1/pub/", "text/plain", "", listing},
      {"start-page", "", "text/html", kSource + "/web/index.html", ""},
  };

  // Each example as installed, on the installed program and start page.
  const std::string cgi_dir = "/usr/lib/cgi-bin", start_page = "/usr/share/tarnwick";
  std::vector<std::function<std::unique_ptr<WebServer>()>> hosts = {
      [&] { return ApacheCgid(cgi_dir, start_page, kInstalledExamples); },
      [&] { return LighttpdCgi(cgi_dir, start_page, kInstalledExamples); },
      [&] { return NginxFcgiwrap(cgi_dir, start_page, kInstalledExamples); },
  };
  for (const auto& start : hosts) {
    std::unique_ptr<WebServer> host = start();
    SCOPED_TRACE(host->Name());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string url = c.query.empty() ? host->StartPageUrl() : host->RelayUrl(c.query);
      CurlResponse r = CurlGet(url, client, host->Name() + "-" + c.name);
      EXPECT_EQ(r.curl_exit, 0);
      EXPECT_EQ(r.status, 200) << r.headers << host->ErrorLog();
      EXPECT_TRUE(r.Header("Content-Type").starts_with(c.content_type)) << r.headers;
      if (c.body_file.empty())
        EXPECT_EQ(ReadFile(r.body_file), c.body);
      else
        EXPECT_EQ(DigestOf(r.body_file), DigestOf(c.body_file)) << "body differs";
    }
    // A file's length is passed on (Apache keeps it only with ap_trust_cgilike_cl).
    const CurlResponse file = CurlGet(host->RelayUrl(http), client, host->Name() + "-length");
    EXPECT_EQ(file.Header("Content-Length"), std::to_string(fs::file_size(data)));
  }

  // The command on PATH, as the README shows it.
  const struct {
    std::string command;
    std::string output;  // the start of it
  } commands[] = {
      {"tarnwick --version", "tarnwick " + kVersion + "\n"},
      {"tarnwick --help",
       "Usage: tarnwick [--settings FILE] [--listen ADDRESS] [--pid-file FILE]\n"},
  };
  for (const auto& c : commands) {
    const ShellResult r = RunShell(c.command + " 2>&1", 30s);
    EXPECT_EQ(r.exit_code, 0) << c.command << ": " << r.output;
    EXPECT_TRUE(r.output.starts_with(c.output)) << c.command << ": " << r.output;
  }
  // The resident server started by hand as the README says, its folder moved: the folder is
  // made first, and nginx's workers (www-data) reach the socket in it.
  TempDir run;
  const std::string folder = run.File("tarnwick");
  const std::string readme = ReadFile(kSource + "/README.md");
  const std::string by_hand =
      "install -d -o root -g www-data -m 0750 /run/tarnwick    # www-data (the web server) may "
      "enter\n  tarnwick --listen unix:/run/tarnwick/tarnwick.sock\n";
  ASSERT_NE(readme.find(by_hand), std::string::npos) << "the README's commands changed";
  ASSERT_EQ(RunShell("install -d -o root -g www-data -m 0750 " + ShellQuote(folder), 30s).exit_code,
            0);
  Process server({"tarnwick", "--listen", "unix:" + folder + "/tarnwick.sock"},
                 run.File("server.log"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder + "/tarnwick.sock"); }, 10s))
      << ReadFile(run.File("server.log"));
  {
    const auto front = NginxResident(folder + "/tarnwick.sock");
    const CurlResponse r = CurlGet(front->RelayUrl(http), client, "by-hand");
    EXPECT_EQ(r.status, 200) << front->ErrorLog();
    EXPECT_EQ(DigestOf(r.body_file), DigestOf(data));
  }
  server.Stop();
}

// Last: it reuses the release build that the package tests configured.
TEST(MakeInstall, HonoursDestdirPrefixAndCgidir) {
  const struct {
    std::string name, prefix, cgidir_argument, program;
  } cases[] = {
      // The program goes to Debian's CGI directory whatever the prefix.
      {"prefix", "opt/tarnwick", "", "usr/lib/cgi-bin/tarnwick"},
      {"cgidir", "usr/local", "CGIDIR=/srv/www/cgi-bin", "srv/www/cgi-bin/tarnwick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir stage;
    ShellResult r = RunShell("make -s -C " + ShellQuote(kSource) +
                                 " install JOBS=2 BUILD=" + ShellQuote(kReleaseBuild) +
                                 " DESTDIR=" + ShellQuote(stage.Path()) + " PREFIX=/" + c.prefix +
                                 " " + c.cgidir_argument,
                             kBuildLimit);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (c.cgidir_argument.empty()) {
      CheckTree(stage.Path(), c.prefix);
    } else {
      EXPECT_TRUE(fs::is_regular_file(stage.File(c.program))) << r.output;
      EXPECT_FALSE(fs::exists(stage.File("usr/lib/cgi-bin/tarnwick")));
    }
    // Nothing lands outside the staging folder: the run's output names only staged paths.
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("-- Installing: ") || line.starts_with("-- Up-to-date: ")) {
        EXPECT_TRUE(line.find(stage.Path()) != std::string::npos) << line;
      }
    }
  }
}

}  // namespace
