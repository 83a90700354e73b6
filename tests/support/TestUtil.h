#pragma once
// Test helpers: temporary directories, processes started and stopped by a test, the built program
// run as a CGI host runs it, and bounded waits for loopback ports.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The lines every response of the relay ends its header block with (a PDF without the second).
inline const std::string kGuardLines =
    "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (creating folders on the way) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A file of `size` bytes of a repeatable pseudo-random pattern.
std::string PatternBytes(size_t size, unsigned seed = 1);
std::string ReadFile(const std::string& path);
// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// A loopback port that was free a moment ago.
int FreePort();
// True once something accepts connections on ip:port (a literal of either family), false after
// the limit.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10),
                 const std::string& ip = "127.0.0.1");

// A background process started by a test; it is killed (SIGTERM, then SIGKILL) on destruction.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& log_file = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t Pid() const { return pid_; }
  bool Running();
  void Stop();

 private:
  pid_t pid_ = -1;
};

// True when the program is on PATH (or the path exists).
bool HaveProgram(const std::string& name);

// The relay program that the tests of the built program run: TARNWICK_TEST_PROGRAM when it is set
// (a wrapper that runs the Windows build under Wine, say), else the one built beside the tests.
const char* RelayProgram();
// The same for tests that measure the program's own memory: else the build without sanitizers.
const char* PlainRelayProgram();
// Throws unless the program is there: a test whose server is missing fails, it does not skip.
void RequireProgram(const std::string& name);

struct RunResult {
  std::string out;     // standard output (empty when it went to an output sink)
  std::string err;     // standard error
  int exit_code = -1;  // -1 when it was killed at the time limit
  bool timed_out = false;
  // Peak resident memory of the process started (before its exec included: use a small wrapper
  // such as /usr/bin/time to measure the program alone).
  long peak_rss_kib = 0;
};

struct RelayRun {
  std::optional<std::string> query_string;
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  std::map<std::string, std::string> extra_env;
  std::string program;  // empty: the built relay
  // Runs the program through another one, for example {"/usr/bin/time", "-o", FILE, ...}.
  std::vector<std::string> wrapper;
  // When set, standard output goes here block by block instead of into RunResult::out.
  std::function<void(std::string_view)> output_sink;
  // When set, standard output is this file instead of a pipe; RunResult::out is read from it.
  std::string output_file;
};

// Runs the built relay with QUERY_STRING set (std::nullopt: unset) and nothing else of interest
// in the environment, as a CGI host does; bounded by `limit`.
RunResult RunRelay(const std::optional<std::string>& query_string,
                   std::chrono::milliseconds limit = std::chrono::seconds(30),
                   const std::map<std::string, std::string>& extra_env = {});
// The same with every choice of RelayRun; standard error and the peak memory are kept too.
RunResult RunRelay(const RelayRun& run);

// The bytes of the given values (each 0 to 255), for binary protocol messages.
std::string B(std::initializer_list<int> bytes);

// The value of the first "name: value" line of a request or response head (after its first
// line), or "(none)".
std::string HeaderValue(const std::string& head, const std::string& name);

// Splits a CGI response at its first empty line: the header block (with its final CR LF CR LF)
// and the body.
std::pair<std::string, std::string> SplitResponse(const std::string& out);

}  // namespace testing_support
