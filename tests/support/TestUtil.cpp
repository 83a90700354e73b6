/*
 * Gives tests their temporary directories, files, ports and child processes. Process keeps a
 * server running in its own process group until Stop, while RunRelay runs a CGI program once: it
 * builds the environment from scratch, drains the output pipes until both close or the limit
 * passes, then reaps the child for its exit code and peak memory. For a server, FreePort picks the
 * number, Process starts it, and WaitForPort polls until it accepts.
 */
#include "TestUtil.h"

#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  char tmpl[] = "/tmp/tarnwick-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  // mkdtemp creates the directory with mode 0700; the chmod lets servers that drop to another
  // user, such as nobody, enter it.
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // With an error code remove_all does not throw for a file it cannot delete, which would end the
  // program from a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = File(name);
  // The name may contain subdirectories, which are created here.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  ::chmod(path.c_str(), 0644);
  return path;
}

std::string PatternBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  size_t i = 0;
  // Size 10 takes two draws for the first 8 bytes and one draw for each of the last 2, so a
  // shorter text is not always a prefix of a longer one with the same seed.
  for (; i + 4 <= size; i += 4) {
    uint32_t v = gen();
    std::memcpy(&s[i], &v, 4);
  }
  for (; i < size; ++i) s[i] = static_cast<char>(gen());
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final LF adds no empty line, and a CR stays: "a\r\nb\n" gives "a\r" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int FreePort() {
  // The port in the zeroed address is 0, so bind picks a free one and getsockname reads it back.
  // Nothing reserves the number after the close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds limit, const std::string& ip) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (!MakeSocketAddress(ip, port, a, len)) return false;
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Each try needs a fresh socket, as one whose connect failed is not reusable portably. The
    // successful probe is a real connection, so the server sees a client that leaves without
    // sending.
    int fd = ::socket(a.ss_family, SOCK_STREAM, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Process::Process(const std::vector<std::string>& argv, const std::string& log_file) {
  // The child leads its own process group so that Stop reaches its children too. A failed exec
  // shows only as exit code 127 in the child; the constructor still succeeds.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  Stop();
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // The child is reaped now and its pid may be reused, so forgetting it keeps Stop from
    // signalling a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Stop() {
  // The group gets SIGTERM, and so does the pid itself, in case the child has not reached setpgid
  // yet. After 5 seconds both get SIGKILL. A second call does nothing.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

const char* RelayProgram() {
  const char* program = std::getenv("TARNWICK_TEST_PROGRAM");
  // An empty variable counts as unset.
  return program != nullptr && *program != '\0' ? program : TARNWICK_BINARY;
}

const char* PlainRelayProgram() {
  const char* program = std::getenv("TARNWICK_TEST_PROGRAM");
  return program != nullptr && *program != '\0' ? program : TARNWICK_PLAIN_BINARY;
}

bool HaveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // The system directories are added because an ordinary user's PATH often lacks the sbin ones.
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

void RequireProgram(const std::string& name) {
  if (!HaveProgram(name))
    throw std::runtime_error(name + " is not installed; `make test` installs it");
}

RunResult RunRelay(const std::optional<std::string>& query_string, std::chrono::milliseconds limit,
                   const std::map<std::string, std::string>& extra_env) {
  RelayRun run;
  run.query_string = query_string;
  run.limit = limit;
  run.extra_env = extra_env;
  return RunRelay(run);
}

RunResult RunRelay(const RelayRun& run) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec leaves the program only its copies on 1 and 2, so the pipes reach end of file
  // when it exits.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string program = run.program.empty() ? RelayProgram() : run.program;
  int out_file = -1;
  if (!run.output_file.empty()) {
    // With an output file the stdout pipe closes at exec, so the loop below follows standard error
    // alone and output_sink is never called.
    out_file = ::open(run.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_file < 0) throw std::runtime_error("cannot create " + run.output_file);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_file >= 0 ? out_file : out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    std::vector<std::string> env_strings = {"GATEWAY_INTERFACE=CGI/1.1"};
    // A method from extra_env replaces the default instead of appearing twice.
    if (run.extra_env.find("REQUEST_METHOD") == run.extra_env.end())
      env_strings.push_back("REQUEST_METHOD=GET");
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan != nullptr && run.extra_env.find("ASAN_OPTIONS") == run.extra_env.end())
      env_strings.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS"))
      env_strings.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    // No value leaves QUERY_STRING unset, while an empty string sets it to empty.
    if (run.query_string) env_strings.push_back("QUERY_STRING=" + *run.query_string);
    for (const auto& [k, v] : run.extra_env) env_strings.push_back(k + "=" + v);
    std::vector<char*> env;
    // These pointers refer into env_strings, which must not grow from here on.
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    // execve does not search PATH, so the first wrapper word, or the program without a wrapper,
    // must be a path.
    std::vector<std::string> args = run.wrapper;
    args.push_back(program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (out_file >= 0) ::close(out_file);
  RunResult result;
  auto deadline = Clock::now() + run.limit;
  char buf[65536];
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips an entry whose descriptor is -1, so a closed stream no longer wakes it.
    pollfd p[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                   {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      if (i == 1) {
        result.err.append(buf, static_cast<size_t>(n));
      } else if (run.output_sink) {
        run.output_sink(std::string_view(buf, static_cast<size_t>(n)));
      } else {
        result.out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  result.peak_rss_kib = usage.ru_maxrss;
  // What the program said on standard error stays visible in the test's log (sanitizer reports
  // included).
  if (!result.err.empty()) std::fwrite(result.err.data(), 1, result.err.size(), stderr);
  // After a time-out or a death by signal exit_code keeps its initial value.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (!run.output_file.empty()) result.out = ReadFile(run.output_file);
  return result;
}

std::pair<std::string, std::string> SplitResponse(const std::string& out) {
  size_t end = out.find("\r\n\r\n");
  // Without an empty line everything counts as head. Otherwise "A: 1\r\n\r\nxy" splits after 8
  // characters, leaving "xy".
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 4), out.substr(end + 4)};
}

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  // The leading CR LF keeps a name from matching the end of a longer one, and means a header on
  // the very first line is not found. Case and the single space must match.
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "(none)";
  const size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace testing_support
