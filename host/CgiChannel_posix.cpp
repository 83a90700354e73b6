// The standard streams on POSIX: descriptors 0 to 2.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "host/CgiChannel.h"

namespace StandardStreams {

void Prepare() {
  std::signal(SIGPIPE, SIG_IGN);
}

ssize_t WriteOutput(const char* data, size_t count) {
  return ::write(STDOUT_FILENO, data, count);
}

ssize_t WriteError(const char* data, size_t count) {
  return ::write(STDERR_FILENO, data, count);
}

int OutputPipe(int32_t room) {
  struct stat output {};
  if (::fstat(STDOUT_FILENO, &output) != 0 || !S_ISFIFO(output.st_mode)) return -1;
  // A pipe that does not wait for room would make each full moment a busy loop.
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return -1;
  // The pipe is the web server's; a refusal (its limits) leaves it as it was.
  ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, room);
  return STDOUT_FILENO;
}

bool OutputGone() {
  // A pipe whose reader closed reports an error, a socket whose peer went a hang-up; neither
  // needs a write to be seen.
  pollfd output{STDOUT_FILENO, 0, 0};
  return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

void KeepTaken() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace StandardStreams
