#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/FcgiSignals.h"
#include "support/IdException.h"

namespace Fcgi {

namespace {

// In a request's process: set while a record is half written, so that an abort waits for its
// end and the connection stays a sequence of whole records.
volatile sig_atomic_t g_in_record = 0;
volatile sig_atomic_t g_abort_pending = 0;
// Set once the response is (about to be) complete: an abort then waits for the request's last
// lines.
volatile sig_atomic_t g_held = 0;
// In a request process: the number of the request it runs (set while it runs one), and that of an
// abort that came before its request did. The server numbers each request it hands over and
// sends an abort with that number: an abort for the request just finished, arriving late, is
// then told apart from one for the request about to be taken.
volatile sig_atomic_t g_busy = 0;
volatile sig_atomic_t g_running = 0;
volatile sig_atomic_t g_aborted_early = 0;

void OnAbortSignal(int, siginfo_t* info, void*) {
  const int request = info->si_value.sival_int;
  if (!g_busy || request != g_running) {
    g_aborted_early = request;
    return;
  }
  if (g_in_record || g_held)
    g_abort_pending = 1;
  else
    _exit(kAbortedStatus);
}

// In the server: signals become bytes on a pipe that the poll loop watches.
int g_signal_pipe = -1;

void OnServerSignal(int signal) {
  const int saved = errno;
  const char c = signal == SIGCHLD ? 'c' : signal == SIGHUP ? 'h' : signal == SIGUSR2 ? 'u' : 't';
  (void)!::write(g_signal_pipe, &c, 1);
  errno = saved;
}

void SetHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

TServerSignals::TServerSignals() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw EIdException("pipe: " + std::string(std::strerror(errno)));
  read_ = pipe_fds[0];
  g_signal_pipe = pipe_fds[1];
  SetHandler(SIGCHLD, OnServerSignal, SA_RESTART | SA_NOCLDSTOP);
  SetHandler(SIGTERM, OnServerSignal, SA_RESTART);
  SetHandler(SIGINT, OnServerSignal, SA_RESTART);
  SetHandler(SIGHUP, OnServerSignal, SA_RESTART);
  SetHandler(SIGUSR2, OnServerSignal, SA_RESTART);
  SetHandler(SIGPIPE, SIG_IGN, 0);
  // Those held while the server started (HoldServerSignals) come now, as events.
  sigset_t steering;
  sigemptyset(&steering);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR2}) sigaddset(&steering, signal);
  ::sigprocmask(SIG_UNBLOCK, &steering, nullptr);
}

TServerSignals::~TServerSignals() {
  ::close(read_);
  ::close(g_signal_pipe);
  g_signal_pipe = -1;
}

void TServerSignals::Take(bool& process_ended, bool& stop, bool& reload, bool& upgrade) {
  char signals[64];
  ssize_t n;
  while ((n = ::read(read_, signals, sizeof signals)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (signals[i] == 'c') process_ended = true;
      if (signals[i] == 't') stop = true;
      if (signals[i] == 'h') reload = true;
      if (signals[i] == 'u') upgrade = true;
    }
  }
}

void WatchForAborts() {
  SetHandler(SIGCHLD, SIG_DFL, 0);
  SetHandler(SIGTERM, SIG_IGN, 0);
  SetHandler(SIGINT, SIG_IGN, 0);
  // A reload and an upgrade are the server's: a signal sent to the whole group must not end
  // requests.
  SetHandler(SIGHUP, SIG_IGN, 0);
  SetHandler(SIGUSR2, SIG_IGN, 0);
  SetHandler(SIGPIPE, SIG_IGN, 0);
  struct sigaction abort_action {};
  abort_action.sa_sigaction = OnAbortSignal;
  sigemptyset(&abort_action.sa_mask);
  abort_action.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGUSR1, &abort_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool RequestStarts(uint32_t number) {
  g_abort_pending = 0;
  g_running = static_cast<int>(number);
  g_busy = 1;
  return g_aborted_early != g_running;
}

void RequestEnded() {
  g_busy = 0;
}

void RecordBegun() {
  g_in_record = 1;
}

void RecordDone() {
  g_in_record = 0;
  if (g_abort_pending && !g_held) _exit(kAbortedStatus);
}

void RecordCut() {
  g_in_record = 0;
}

void HoldAborts() {
  g_held = 1;
}

void ReleaseAborts() {
  g_held = 0;
  if (g_abort_pending && !g_in_record) _exit(kAbortedStatus);
}

}  // namespace Fcgi
