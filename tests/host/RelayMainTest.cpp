// The relay through the CGI channel: intake of QUERY_STRING, dispatch, final flush, fallback
// pages and exit codes, both in-process and as the built program run the way a CGI host runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ScriptedPeer.h"
#include "Shell.h"
#include "TestUtil.h"
#include "host/CgiChannel.h"
#include "relay/Pages.h"
#include "relay/Tarnwick.h"
#include "rtl/Exception.h"

namespace {

using namespace testing_support;

struct Captured {
  std::string out;
  std::string log;
  int code;
};

// The relay with default settings on a CGI channel over `output` and `log` (none: no log).
int RunCgi(const std::optional<std::string>& query, OutputWriter output,
           OutputWriter log = nullptr) {
  TCgiChannel channel(std::move(output), std::move(log));
  return RunRelay(RelayRequest{query, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {},
                  channel);
}

Captured RunInProcess(const std::optional<std::string>& query) {
  Captured c;
  c.code = RunCgi(
      query,
      [&c](const char* d, size_t n) -> ssize_t {
        c.out.append(d, n);
        return static_cast<ssize_t>(n);
      },
      [&c](const char* d, size_t n) -> ssize_t {
        c.log.append(d, n);
        return static_cast<ssize_t>(n);
      });
  return c;
}

std::string ClosedPortUrl(const std::string& path = "/x") {
  return "http://127.0.0.1:" + std::to_string(FreePort()) + path;
}

TEST(RelayMain, MissingEmptyOrOverlongQueryGivesTheAddressPage) {
  for (const std::optional<std::string>& q :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(std::string(1023, 'a'))}) {
    Captured c = RunInProcess(q);
    EXPECT_EQ(c.out, Pages::AddressError());
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.log.rfind("tarnwick: (none): address: QUERY_STRING is ", 0), 0u) << c.log;
  }
}

TEST(RelayMain, QueryOfExactly1022BytesIsTakenWhole) {
  std::string url = ClosedPortUrl("/");
  url += std::string(1022 - url.size(), 'p');
  ASSERT_EQ(url.size(), 1022u);
  Captured c = RunInProcess(url);
  EXPECT_EQ(c.out, Pages::HttpInformationError(502, url, ""));
  EXPECT_EQ(c.code, 0);
}

TEST(RelayMain, ReversedAddressIsFetched) {
  std::string url = ClosedPortUrl("/index.html");
  Captured c = RunInProcess(std::string(url.rbegin(), url.rend()));
  EXPECT_EQ(c.out, Pages::HttpInformationError(502, url, ""));
  // The error log names the address, the step and the reason.
  EXPECT_EQ(c.log, "tarnwick: " + url + ": connect: Connection refused. (10061)\n");
}

TEST(RelayMain, AnyQueryEndsInAPageWithExitCodeZero) {
  const std::string inputs[] = {
      "   ",
      "\t\r\n",
      std::string("\x01\x02\x7f\x80\xfe\xff abc", 11),
      std::string(1000, '\xff'),
      "%%%%%%",
      "ftp:x",
      "://",
      std::string("a\x1b[2Jb", 6),
  };
  for (const auto& q : inputs) {
    Captured c = RunInProcess(q);
    EXPECT_EQ(c.code, 0) << q;
    EXPECT_EQ(c.out.rfind("Status: ", 0), 0u) << q;
    EXPECT_NE(c.out.find("\r\nContent-Type: text/plain; charset=Shift_JIS\r\n"
                         "X-Content-Type-Options: nosniff\r\n"
                         "Content-Security-Policy: sandbox\r\n\r\n"),
              std::string::npos)
        << q;
    // One line on the error log, whatever the query held.
    EXPECT_EQ(std::count(c.log.begin(), c.log.end(), '\n'), 1) << c.log;
    EXPECT_EQ(c.log.back(), '\n');
    EXPECT_NE(c.out.find("---\r\nTarnwick 1.10"), std::string::npos) << q;
  }
}

// Input that is no address: a query that names no known scheme read either way, or a port no
// connection can have. The built program refuses it with status 400 and one log line at the
// address step, before any name is looked up or connected to: a port 65536 above a listening one
// would reach it once cut to 16 bits.
TEST(RelayProgram, InputThatIsNoAddressIsRefusedUntried) {
  ScriptedPeer untouched([](ScriptedPeer& p) {
    if (!p.NoConnection(2s)) throw PeerFailure("the relay connected");
  });
  const std::string wrapped = std::to_string(untouched.Port() + 65536);
  const std::string no_scheme =
      "no http://, https:// or ftp:// address, plain or written backwards";
  const std::string plain = "http://127.0.0.1:" + wrapped + "/x";
  const std::string ftp = "ftp://127.0.0.1:" + wrapped + "/f";
  const auto port_reason = [](const std::string& port) {
    return "port " + port + " is not a number from 1 to 65535";
  };
  const struct {
    std::string query, page, logged_address, reason;
  } cases[] = {
      {"hello%20world", Pages::AddressError(), "hello%20world", no_scheme},
      {"::::", Pages::AddressError(), "::::", no_scheme},
      {" gopher://x/ ", Pages::AddressError(), "gopher://x/", no_scheme},
      {"http:/127.0.0.1/x", Pages::AddressError(), "http:/127.0.0.1/x", no_scheme},
      {plain, Pages::HttpInformationError(400, plain, ""), plain, port_reason(wrapped)},
      {"x/0:1.0.0.721//:ptth", Pages::HttpInformationError(400, "http://127.0.0.1:0/x", ""),
       "http://127.0.0.1:0/x", port_reason("0")},
      {ftp, Pages::FtpConnectError(400, ftp), ftp, port_reason(wrapped)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const RunResult r = RunRelay(c.query);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.page);
    EXPECT_EQ(r.err, "tarnwick: " + c.logged_address + ": address: " + c.reason + "\n");
  }
  EXPECT_EQ(untouched.Finish(), "");
}

TEST(RelayMain, FailedOutputEndsWithExitCodeOne) {
  int calls = 0;
  int code = RunCgi(ClosedPortUrl(), [&calls](const char*, size_t) -> ssize_t {
    ++calls;
    errno = EPIPE;
    return -1;
  });
  EXPECT_EQ(code, 1);
  EXPECT_GE(calls, 1);
}

TEST(RelayMain, WriteAllCountsWhatTheSystemAccepted) {
  int64_t written = 0;
  int calls = 0;
  auto writer = [&calls](const char*, size_t n) -> ssize_t {
    ++calls;
    if (calls == 1) return static_cast<ssize_t>(n < 3 ? n : 3);
    errno = EPIPE;
    return -1;
  };
  EXPECT_THROW(WriteAll(writer, "abcdef", written), EInOutError);
  EXPECT_EQ(written, 3);
}

TEST(RelayProgram, RunsAsACgiProgram) {
  RunResult unset = RunRelay(std::nullopt);
  EXPECT_EQ(unset.exit_code, 0);
  EXPECT_EQ(unset.out, Pages::AddressError());

  std::string url = ClosedPortUrl();
  RunResult unreachable = RunRelay(url);
  EXPECT_EQ(unreachable.exit_code, 0);
  EXPECT_EQ(unreachable.out, Pages::HttpInformationError(502, url, ""));
  EXPECT_EQ(unreachable.err, "tarnwick: " + url + ": connect: Connection refused. (10061)\n");
}

// A CGI program has no server to describe: a status request gets 404 and one line, whatever
// format it asks for.
TEST(RelayProgram, AStatusRequestGets404AndOneLine) {
  for (const char* format : {"", "json", "openmetrics"}) {
    const RunResult r = RunRelay(format, std::chrono::seconds(30), {{"TARNWICK_STATUS", "on"}});
    EXPECT_EQ(r.exit_code, 0) << format;
    EXPECT_EQ(r.out,
              "Status: 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n\r\n"
              "No status here: this is not a resident FastCGI server.\n")
        << format;
    EXPECT_EQ(r.err, "tarnwick: TARNWICK_STATUS=on: there is no resident server to describe\n")
        << format;
  }
}

TEST(RelayProgram, HelpOffersTheFastCgiServerOnlyWhereThereIsOne) {
  using namespace std::chrono_literals;
  const std::string program = ShellQuote(RelayProgram());
  const ShellResult help = RunShell(program + " --help", 60s);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.output.rfind("Usage: tarnwick", 0), 0u) << help.output;
  // A build with the server says what an address is; one without says it has no server.
  const ShellResult listen = RunShell(program + " --listen nowhere", 60s);
  EXPECT_EQ(listen.exit_code, 2);
  const bool server = listen.output.find("no FastCGI server") == std::string::npos;
  EXPECT_EQ(help.output.find("--listen") != std::string::npos, server)
      << help.output << listen.output;
  // Nor an upgrade's pid file: without a server, the option is refused as such.
  const ShellResult pid_file = RunShell(program + " --pid-file tarnwick.pid 2>&1 </dev/null", 60s);
  EXPECT_EQ(pid_file.exit_code, 2);
  EXPECT_EQ(pid_file.output,
            server ? "tarnwick: --pid-file is for the FastCGI server\n"
                   : "tarnwick: --pid-file: no FastCGI server on Windows; run tarnwick as a CGI "
                     "program\n");
}

TEST(RelayProgram, ClosedStandardOutputIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read
  std::string query = "QUERY_STRING=" + ClosedPortUrl();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    char* argv[] = {const_cast<char*>(RelayProgram()), nullptr};
    char* env[] = {query.data(), nullptr};
    ::execve(RelayProgram(), argv, env);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace

namespace {

// The output breaks while the body streams: the fetch stops, and the run ends with exit code 1.
TEST(RelayMain, OutputBreakingInTheMiddleOfABodyEndsWithExitCodeOne) {
  using namespace testing_support;
  const std::string body = PatternBytes(4 * 1024 * 1024);
  ScriptedPeer origin([&](ScriptedPeer& p) {
    auto c = p.Accept();
    c.ReadHeaderBlock();
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 0\r\n\r\n");
    c.ReadHeaderBlock();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    try {
      c.Send(body);
    } catch (const PeerFailure&) {
      // The relay hung up part way, as it should.
    }
    c.WaitClosed();
  });
  int64_t accepted = 0;
  int code = RunCgi("http://127.0.0.1:" + std::to_string(origin.Port()) + "/f",
                    [&accepted](const char*, size_t n) -> ssize_t {
                      if (accepted >= 100000) {
                        errno = EPIPE;
                        return -1;
                      }
                      accepted += static_cast<int64_t>(n);
                      return static_cast<ssize_t>(n);
                    });
  EXPECT_EQ(code, 1);
  EXPECT_LT(accepted, static_cast<int64_t>(body.size()));
  EXPECT_EQ(origin.Finish(), "");
}

}  // namespace
