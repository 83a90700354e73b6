// An upgrade of the resident FastCGI server under load: ab sends requests through nginx while the
// program file is replaced by a build of another version (a rename, as dpkg does) and the server
// is sent SIGUSR2. No request fails and none is refused; the new server tells systemd (a
// NOTIFY_SOCKET the test listens on) that it is ready and the service's main process, and
// rewrites the pid file; the old server and every process of its own end once their requests
// have; what answers afterwards is the new program file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CgiHost.h"
#include "FcgiClient.h"
#include "NotifySocket.h"
#include "RealServers.h"
#include "Shell.h"
#include "TestUtil.h"
#include "WebServers.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The processes that run `program` as it was before it was replaced.
std::vector<pid_t> RunningTheOld(const std::string& program) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    char target[4096];
    const std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    std::string state;
    std::getline(std::ifstream("/proc/" + std::string(entry->d_name) + "/stat"), state);
    const bool zombie = state.size() > state.rfind(')') + 2 && state[state.rfind(')') + 2] == 'Z';
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == program + " (deleted)" && !zombie)
      found.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return found;
}

size_t LinesIn(const std::string& path) {
  return std::filesystem::exists(path) ? Lines(ReadFile(path)).size() : 0;
}

TEST(FcgiUpgrade, UnderLoadNoRequestFailsAndTheNewProgramAnswers) {
  RequireProgram("ab");
  // The new server is a child of the old one: once the old has ended, it is this test's.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir root;
  root.Write("pub/small.txt", PatternBytes(1024, 4));
  NginxOrigin origin(root.Path());
  // By --listen, and from systemd's socket as the package's unit has it.
  for (const auto way : {FcgiServerProcess::TWay::Listen, FcgiServerProcess::TWay::Systemd}) {
    SCOPED_TRACE(way == FcgiServerProcess::TWay::Listen ? "--listen" : "systemd");
    TempDir run;
    const std::string program = run.File("tarnwick");
    std::filesystem::copy_file(TARNWICK_BINARY, program);
    NotifySocket notify(run.File("notify"));
    const std::string pid_file = run.File("tarnwick.pid");
    const std::string access = run.File("access.log");
    FcgiServerProcess server(way,
                             {{"NOTIFY_SOCKET", notify.Path()}, {"TARNWICK_ACCESS_LOG", access}},
                             "", program, {"--pid-file", pid_file});
    const std::string old_pid = std::to_string(server.Pid());
    EXPECT_EQ(notify.Receive(10s), "MAINPID=" + old_pid + "\nREADY=1\n");
    EXPECT_EQ(ReadFile(pid_file), old_pid + "\n");
    // nginx's workers (www-data) reach a socket that systemd's unit gives their group.
    ::chmod(server.Address().c_str(), 0666);
    const auto front = NginxResident(server.Address());

    constexpr int kRequests = 10000;
    const std::string ab_log = run.File("ab.log");
    Process ab({"ab", "-n", std::to_string(kRequests), "-c", "8",
                front->RelayUrl(origin.Url("/pub/small.txt"))},
               ab_log);
    ASSERT_TRUE(WaitUntil([&] { return LinesIn(access) >= 200; }, 60s)) << ReadFile(ab_log);
    std::filesystem::copy_file(TARNWICK_UPGRADED_BINARY, run.File("tarnwick.new"));
    std::filesystem::rename(run.File("tarnwick.new"), program);
    // As the README says it by hand.
    const std::string readme = ReadFile(std::string(TARNWICK_SOURCE_DIR) + "/README.md");
    const size_t line = readme.find("\nkill -USR2 ");
    ASSERT_NE(line, std::string::npos);
    const std::string by_hand = readme.substr(line + 1, readme.find('\n', line + 1) - line - 1);
    const ShellResult signalled = RunShell(
        Substituted(by_hand, {{"/run/tarnwick.pid", ShellQuote(pid_file)}}) + " 2>&1", 10s);
    ASSERT_EQ(signalled.exit_code, 0) << signalled.output;

    const std::string told = notify.Receive(30s);
    ASSERT_TRUE(told.starts_with("MAINPID=") && told.ends_with("\nREADY=1\n")) << told;
    const pid_t new_pid = std::atoi(told.c_str() + 8);
    EXPECT_NE(new_pid, server.Pid());
    EXPECT_EQ(ReadFile(pid_file), std::to_string(new_pid) + "\n");
    // The old server and its request processes end once their requests have, while ab goes on.
    EXPECT_TRUE(WaitUntil([&] { return RunningTheOld(program).empty(); }, 60s));
    const size_t served_before = LinesIn(access);
    EXPECT_LT(served_before, static_cast<size_t>(kRequests)) << "ab ended before the upgrade did";
    EXPECT_EQ(server.Terminate(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !ab.Running(); }, 120s));
    const std::string report = ReadFile(ab_log);
    EXPECT_NE(report.find("Complete requests:      " + std::to_string(kRequests) + "\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Failed requests:        0\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("Non-2xx responses"), std::string::npos) << report;
    EXPECT_EQ(LinesIn(access), static_cast<size_t>(kRequests));
    // nginx never found the socket refusing or without a server.
    EXPECT_EQ(front->ErrorLog().find("connect() to"), std::string::npos) << front->ErrorLog();

    const CurlResponse status = CurlGet(front->RelayUrl("json", "/tarnwick-status"), run, "status");
    EXPECT_TRUE(
        ReadFile(status.body_file).starts_with("{\"version\":\"" TARNWICK_VERSION "-upgraded\""))
        << ReadFile(status.body_file);

    // Stopped, the new server removes its pid file; a unix socket it took over from --listen is
    // its own to remove as well.
    ASSERT_EQ(::kill(new_pid, SIGTERM), 0);
    int exit_status = -1;
    ASSERT_EQ(::waitpid(new_pid, &exit_status, 0), new_pid);
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    EXPECT_EQ(std::filesystem::exists(server.Address()), way == FcgiServerProcess::TWay::Systemd);
    EXPECT_NE(server.Log().find("tarnwick: SIGUSR2: the new server serves; this one ends once its "
                                "requests have\n"),
              std::string::npos)
        << server.Log();
  }
}

// The package's postinst as it is, with a systemctl of the test's own in front on PATH that
// plays systemd: the service runs or not, and `kill --kill-who=main --signal=USR2` reaches the
// server's main process. Only an upgrade of a running service starts the program anew.
TEST(FcgiUpgrade, ThePackagesPostinstUpgradesARunningServer) {
  TempDir run;
  NotifySocket notify(run.File("notify"));
  const std::string pid_file = run.File("tarnwick.pid");
  FcgiServerProcess server(FcgiServerProcess::TWay::Listen, {{"NOTIFY_SOCKET", notify.Path()}}, "",
                           TARNWICK_BINARY, {"--pid-file", pid_file});
  ASSERT_EQ(notify.Receive(10s), "MAINPID=" + std::to_string(server.Pid()) + "\nREADY=1\n");
  run.Write("bin/systemctl",
            "#!/bin/sh\n"
            "case \"$*\" in\n"
            "  'is-active --quiet tarnwick.service') exec test -e " +
                ShellQuote(run.File("active")) +
                " ;;\n"
                "  'kill --kill-who=main --signal=USR2 tarnwick.service')"
                " exec kill -USR2 \"$(cat " +
                ShellQuote(pid_file) +
                ")\" ;;\n"
                "esac\n"
                "echo \"systemctl $*: not what systemd takes\" >&2\n"
                "exit 1\n");
  ::chmod(run.File("bin/systemctl").c_str(), 0755);
  const std::string postinst = std::string(TARNWICK_SOURCE_DIR) + "/packaging/postinst";
  const struct {
    std::string arguments;
    bool active;
    bool upgraded;
  } cases[] = {
      {"configure", true, false},  // a first install
      {"configure 1.9.0", false, false},
      {"abort-upgrade 1.9.0", true, false},
      {"configure 1.9.0", true, true},
  };
  pid_t main_pid = server.Pid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments + (c.active ? ", running" : ", stopped"));
    if (c.active)
      run.Write("active", "");
    else
      std::filesystem::remove(run.File("active"));
    const ShellResult r = RunShell("PATH=" + ShellQuote(run.File("bin")) + ":$PATH sh " +
                                       ShellQuote(postinst) + " " + c.arguments + " 2>&1",
                                   30s);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "");
    const std::string told = notify.Receive(c.upgraded ? 30s : 500ms);
    if (!c.upgraded) {
      EXPECT_EQ(told, "");
      continue;
    }
    ASSERT_TRUE(told.starts_with("MAINPID=")) << told;
    main_pid = std::atoi(told.c_str() + 8);
    EXPECT_NE(main_pid, server.Pid());
  }
  // The old server has ended; the new one is stopped by its pid.
  EXPECT_EQ(server.Terminate(), 0);
  ::kill(main_pid, SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(pid_file); }, 30s));
}

}  // namespace
