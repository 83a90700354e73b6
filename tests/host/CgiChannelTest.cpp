// The CGI channel on the program's own standard output: what it tells about a client that went
// away, and the exit status it is left with.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestUtil.h"
#include "host/CgiChannel.h"
#include "relay/Tarnwick.h"

namespace {

using namespace testing_support;

// Runs `child` in a process whose standard output is the write end of a fresh pipe, and returns
// its exit code. `close_reader` closes the read end first, as a web server that went away does.
int WithOutputPipe(bool close_reader, int (*child)()) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::_exit(child());
  }
  ::close(fds[1]);
  if (close_reader) ::close(fds[0]);
  // The child must not see the reader closed before it is, nor a reader still open after.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!close_reader) ::close(fds[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CgiChannel, KnowsWhenTheReaderOfStandardOutputIsGone) {
  const auto gone = [] {
    TCgiChannel channel;
    // The parent closes its read end after the fork: wait for that to take effect.
    for (int i = 0; i < 200 && !channel.ClientGone(); ++i) ::usleep(10000);
    return channel.ClientGone() ? 7 : 3;
  };
  EXPECT_EQ(WithOutputPipe(true, gone), 7);
  const auto present = [] {
    TCgiChannel channel;
    return channel.ClientGone() ? 7 : 3;
  };
  EXPECT_EQ(WithOutputPipe(false, present), 3);
  // Writers of its own: it cannot tell, so the client is there.
  TCgiChannel other([](const char*, size_t n) -> ssize_t { return static_cast<ssize_t>(n); },
                    nullptr);
  EXPECT_FALSE(other.ClientGone());
}

TEST(CgiChannel, EndsWithTheStatusTheRelayReturns) {
  std::string out;
  TCgiChannel ok(
      [&out](const char* d, size_t n) -> ssize_t {
        out.append(d, n);
        return static_cast<ssize_t>(n);
      },
      nullptr);
  EXPECT_EQ(RunRelay(RelayRequest{}, {}, ok), 0);
  EXPECT_EQ(ok.ExitStatus(), 0);
  EXPECT_EQ(ok.Written(), static_cast<int64_t>(out.size()));
  TCgiChannel broken(
      [](const char*, size_t) -> ssize_t {
        errno = EPIPE;
        return -1;
      },
      nullptr);
  EXPECT_EQ(RunRelay(RelayRequest{}, {}, broken), 1);
  EXPECT_EQ(broken.ExitStatus(), 1);
}

}  // namespace
