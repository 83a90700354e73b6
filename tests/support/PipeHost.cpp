/*
 * Starts a Windows program under Wine through a host process and talks to that host over two
 * pipes, joined to its standard input and output. Both directions carry frames: a type byte, a
 * four-byte length and the payload. Requests only write a frame; what comes back is taken in by
 * Pump alone, which sorts it into a byte buffer and a few flags until the caller's condition
 * holds. Each waiting method is therefore a condition handed to Pump, and the flags are only as
 * fresh as the last Pump.
 */
#include "PipeHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A path of this machine as Wine's drive Z: names it.
std::string WindowsPath(const std::string& path) {
  // Expects an absolute path: /tmp/a becomes Z:\tmp\a.
  std::string windows = "Z:" + path;
  for (char& c : windows)
    if (c == '/') c = '\\';
  return windows;
}

}  // namespace

PipeHost::PipeHost(const std::map<std::string, std::string>& environment,
                   const std::vector<std::string>& unset) {
  for (const char* file : {TARNWICK_WINDOWS_EXE, TARNWICK_PIPE_HOST_EXE})
    if (::access(file, R_OK) != 0)
      throw std::runtime_error(std::string(file) + " is missing (make windows-test-build)");
  std::vector<std::string> variables;
  // A name in both `unset` and `environment` ends up set: the inherited value is skipped here and
  // the new one added below. Skipping overridden names also keeps a name from appearing twice.
  const std::set<std::string> left_out(unset.begin(), unset.end());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (left_out.count(name) == 0 && environment.count(name) == 0) variables.push_back(variable);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  // The copies made by dup2 lose close-on-exec, so they are the only pipe ends that survive
  // execve. If the host inherited the write end of its own input, it would never see that input
  // end.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> env;
    for (std::string& variable : variables) env.push_back(variable.data());
    env.push_back(nullptr);
    std::string bash = "/bin/bash";
    std::string script = TARNWICK_WINE_RUN;
    std::string host = TARNWICK_PIPE_HOST_EXE;
    std::string program = WindowsPath(TARNWICK_WINDOWS_EXE);
    char* argv[] = {bash.data(), script.data(), host.data(), program.data(), nullptr};
    ::execve(argv[0], argv, env.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_host_ = in[1];
  from_host_ = out[0];
}

PipeHost::~PipeHost() {
  // The end of its input sets the shutdown event; the host waits for the program.
  ::close(to_host_);
  // Allows 40 seconds for an orderly end. The kill and waitpid below then leave neither a running
  // child nor a zombie.
  Pump([this] { return exit_code_.has_value(); }, 40s);
  ::close(from_host_);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void PipeHost::Frame(char type, const std::string& bytes) {
  std::string frame(1, type);
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  // Low byte first: 300 bytes are announced as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame += static_cast<char>(size >> (8 * i));
  frame += bytes;
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(to_host_, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the pipe host is gone");
    done += static_cast<size_t>(n);
  }
}

void PipeHost::Send(const std::string& bytes) {
  // Forgets an earlier close before the new connection; otherwise ReadRecord would give up at once
  // instead of waiting for the answer.
  closed_ = false;
  Frame('S', bytes);
}

void PipeHost::Close() {
  Frame('X', "");
  bool acknowledged = false;
  // Pump sets the local flag through this pointer, so it must be null again before the local goes.
  acknowledged_ = &acknowledged;
  Pump([&acknowledged] { return acknowledged; }, 30s);
  acknowledged_ = nullptr;
  records_.clear();
  closed_ = true;
}

void PipeHost::Shutdown() {
  Frame('T', "");
}

bool PipeHost::Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // Whole frames first.
    while (input_.size() >= 5) {
      uint32_t size = 0;
      for (int i = 0; i < 4; ++i)
        size |= static_cast<uint32_t>(static_cast<unsigned char>(input_[1 + i])) << (8 * i);
      // An incomplete frame stays in input_ until a later read brings the rest.
      if (input_.size() < 5 + size) break;
      const char type = input_[0];
      const std::string bytes = input_.substr(5, size);
      input_.erase(0, 5 + size);
      if (type == 'D') {
        records_ += bytes;
      } else if (type == 'C') {
        closed_ = true;
      } else if (type == 'A') {
        if (acknowledged_ != nullptr) *acknowledged_ = true;
      } else if (type == 'Q' && bytes.size() == 4) {
        uint32_t code = 0;
        for (int i = 0; i < 4; ++i)
          code |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
        exit_code_ = code;
      } else if (type == 'F') {
        throw std::runtime_error("pipe host: " + bytes);
      }
    }
    // Tested before any wait, so a condition that already holds succeeds even with a limit of
    // zero.
    if (done()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || from_host_ < 0) return false;
    pollfd p{from_host_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char block[65536];
    const ssize_t got = ::read(from_host_, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return done();  // the host has ended
    input_.append(block, static_cast<size_t>(got));
  }
}

std::optional<FcgiRecord> PipeHost::ReadRecord(std::chrono::milliseconds limit) {
  std::optional<FcgiRecord> record;
  Pump(
      [this, &record] {
        // The condition has a side effect: it takes the record out of records_. It does so before
        // looking at closed_, so records that came ahead of the close are still delivered.
        record = TakeRecord(records_);
        return record.has_value() || closed_;
      },
      limit);
  return record;
}

FcgiResponse PipeHost::ReadResponse(uint16_t id, std::chrono::milliseconds limit) {
  return CollectResponse(id, limit,
                         [this](std::chrono::milliseconds left) { return ReadRecord(left); });
}

bool PipeHost::WaitClosed(std::chrono::milliseconds limit) {
  // Arriving bytes end the wait early, and the result is then false.
  return Pump([this] { return closed_ || !records_.empty(); }, limit) && closed_ &&
         records_.empty();
}

std::optional<uint32_t> PipeHost::WaitExit(std::chrono::milliseconds limit) {
  Pump([this] { return exit_code_.has_value(); }, limit);
  return exit_code_;
}

}  // namespace testing_support
