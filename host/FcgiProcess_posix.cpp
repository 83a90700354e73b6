#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/FcgiHandOver.h"
#include "host/FcgiProcess.h"
#include "host/FcgiSignals.h"

namespace Fcgi {

namespace {

// What a request process is called while it waits, so that `ps` (and the tests) can tell the
// waiting from the working.
constexpr const char* kIdleName = "tarnwick-idle";

[[noreturn]] void RequestProcessMain(const RequestHandler& handler, int control, int listen_fd) {
  // Only the control socket stays open: descriptor 3 from now on. The listening socket, the
  // connections and the signal pipe are the server's.
  if (control != 3) {
    if (::dup2(control, 3) < 0) _exit(kAbortedStatus);
  }
  ::close_range(4, ~0U, 0);
  if (listen_fd == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::close(null_fd);
    }
  }
  // A request ends by its own time-outs when the server is told to stop; an abort ends it now.
  WatchForAborts();
  char working_name[16] = {};
  ::prctl(PR_GET_NAME, working_name);
  TRequest request;
  uint32_t number = 0;
  // A process is started for a request that is on its way: it is named as waiting only once
  // that one is done.
  for (;;) {
    const int connection = ReceiveHandOver(3, request, number);
    // The server closed the control socket: it wants one process fewer, or it stops.
    if (connection < 0) _exit(0);
    ::prctl(PR_SET_NAME, working_name);
    ::fcntl(connection, F_SETFL, ::fcntl(connection, F_GETFL) & ~O_NONBLOCK);
    // Aborted while it was on its way: it ends as an abort that finds it running would end it.
    if (!RequestStarts(number)) _exit(kAbortedStatus);
    const uint32_t status = RunRequest(handler, request, connection);
    ::close(connection);
    RequestEnded();
    ::prctl(PR_SET_NAME, kIdleName);
    // The request is over once the server has this: it writes FCGI_END_REQUEST behind the
    // records written here.
    if (!SendStatus(3, status)) _exit(0);
  }
}

}  // namespace

bool StartRequestProcess(const RequestHandler& handler, int listen_fd, TProcessId& id,
                         THandle& control, std::string& error) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = "socketpair: " + std::string(std::strerror(errno));
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    RequestProcessMain(handler, ends[1], listen_fd);
  }
  ::close(ends[1]);
  if (pid < 0) {
    error = "fork: " + std::string(std::strerror(errno));
    ::close(ends[0]);
    return false;
  }
  id = pid;
  control = ends[0];
  return true;
}

void KillRequestProcess(TProcessId id) {
  ::kill(static_cast<pid_t>(id), SIGKILL);
}

void AbortRequestProcess(TProcessId id, uint32_t number) {
  sigval value{};
  value.sival_int = static_cast<int>(number);
  ::sigqueue(static_cast<pid_t>(id), SIGUSR1, value);
}

std::vector<TProcessEnd> ReapRequestProcesses() {
  std::vector<TProcessEnd> ended;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return ended;
    TProcessEnd& end = ended.emplace_back();
    end.Id = pid;
    end.Signalled = WIFSIGNALED(status);
    end.Signal = end.Signalled ? WTERMSIG(status) : 0;
    end.Killed = end.Signalled && end.Signal == SIGKILL;
    end.ExitStatus = static_cast<uint32_t>(WEXITSTATUS(status));
  }
}

}  // namespace Fcgi
