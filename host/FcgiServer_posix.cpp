#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "host/FcgiHandOver.h"
#include "host/FcgiServer.h"
#include "host/FcgiSignals.h"
#include "rtl/Exception.h"

namespace Fcgi {

namespace {

using Clock = std::chrono::steady_clock;

// How long an aborted request's process may take to finish the record it is writing.
constexpr auto kAbortGrace = std::chrono::milliseconds(1000);

std::string ErrnoText(int error) {
  return std::strerror(error);
}

struct TSlot {
  int fd = -1;
  std::unique_ptr<TConnection> protocol;
  // The process running this connection's request, or -1.
  pid_t child = -1;
  // The number the server gave the running request: its aborts carry it.
  uint32_t number = 0;
  bool abort_signalled = false;
  Clock::time_point kill_at{};
  // The request's process was killed or crashed: the connection may hold half a record.
  bool broken = false;
  Clock::time_point last_input{};
};

// A request process. It is forked once and then runs one request after another: the server
// sends it a request and the connection's descriptor on its control socket, it writes the
// response on the connection, and it answers with the request's status. Forking a process for
// every request would cost more than relaying a small file does.
struct TWorker {
  pid_t pid = -1;
  // The server's end of the control socket; -1 once the process was told to end.
  int control = -1;
  // The connection whose request it runs, or none while it waits for one.
  TSlot* slot = nullptr;
};

// What a request process is called while it waits, so that `ps` (and the tests) can tell the
// waiting from the working.
constexpr const char* kIdleName = "tarnwick-idle";

class TServer {
 public:
  TServer(const ServerOptions& options, const RequestHandler& handler)
      : options_(options), handler_(handler) {}
  int Run();

 private:
  void Accept();
  void Read(TSlot& slot);
  void Flush(TSlot& slot);
  void Start(TSlot& slot, const TRequest& request);
  TWorker* Spawn();
  [[noreturn]] void WorkerMain(int control);
  void Finished(TWorker& worker);
  void Retire(TWorker& worker);
  size_t IdleWorkers() const;
  void Reap();
  void Close(TSlot& slot);
  void StopListening();
  void Log(const std::string& line) const {
    if (options_.Log) options_.Log(line);
  }

  const ServerOptions& options_;
  const RequestHandler& handler_;
  int listen_fd_ = -1;
  bool stopping_ = false;
  std::list<TSlot> slots_;
  std::list<TWorker> workers_;
  int signal_read_ = -1;
  Clock::time_point accept_pause_until_{};
  uint32_t last_number_ = 0;
};

void TServer::StopListening() {
  if (listen_fd_ < 0) return;
  ::close(listen_fd_);
  listen_fd_ = -1;
  if (!options_.UnixPath.empty()) ::unlink(options_.UnixPath.c_str());
}

void TServer::Accept() {
  while (slots_.size() < options_.MaxConns) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EAGAIN: the queue is empty. Out of descriptors, the connection stays queued; the next
      // try waits a moment instead of spinning on a socket that stays ready.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_pause_until_ = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    TSlot& slot = slots_.emplace_back();
    slot.fd = fd;
    slot.last_input = Clock::now();
    ServerValues values;
    values.MaxConns = options_.MaxConns;
    values.MaxReqs = options_.MaxConns;
    values.MpxsConns = false;
    slot.protocol = std::make_unique<TConnection>(values, options_.Keep);
    TSlot* self = &slot;
    slot.protocol->OnStart = [this, self](const TRequest& request) { Start(*self, request); };
    slot.protocol->OnAbort = [this, self] {
      if (self->child > 0 && !self->abort_signalled) {
        self->abort_signalled = true;
        self->kill_at = Clock::now() + kAbortGrace;
        sigval number{};
        number.sival_int = static_cast<int>(self->number);
        ::sigqueue(self->child, SIGUSR1, number);
      }
    };
  }
}

size_t TServer::IdleWorkers() const {
  size_t idle = 0;
  for (const TWorker& worker : workers_)
    if (worker.slot == nullptr && worker.control >= 0) ++idle;
  return idle;
}

void TServer::Start(TSlot& slot, const TRequest& request) {
  // A waiting process if there is one, else a new one; one that has gone meanwhile is dropped.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TWorker* worker = nullptr;
    for (TWorker& candidate : workers_)
      if (candidate.slot == nullptr && candidate.control >= 0) worker = &candidate;
    if (worker == nullptr) worker = Spawn();
    if (worker == nullptr) break;
    // Numbers are never 0, which a request process holds before its first request.
    if (++last_number_ > 0x7fffffff) last_number_ = 1;
    if (!SendHandOver(worker->control, slot.fd, request, last_number_)) {
      ::kill(worker->pid, SIGKILL);
      Retire(*worker);
      continue;
    }
    worker->slot = &slot;
    slot.number = last_number_;
    slot.child = worker->pid;
    slot.abort_signalled = false;
    return;
  }
  // No process for it: the request ends as overloaded rather than hangs.
  slot.protocol->Ended(kAbortedStatus);
}

TWorker* TServer::Spawn() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    Log("socketpair: " + ErrnoText(errno));
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    WorkerMain(ends[1]);
  }
  ::close(ends[1]);
  if (pid < 0) {
    Log("fork: " + ErrnoText(errno));
    ::close(ends[0]);
    return nullptr;
  }
  TWorker& worker = workers_.emplace_back();
  worker.pid = pid;
  worker.control = ends[0];
  return &worker;
}

void TServer::WorkerMain(int control) {
  // Only the control socket stays open: descriptor 3 from now on. The listening socket, the
  // connections and the signal pipe are the server's.
  const int listen_fd = listen_fd_;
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
  // A process is forked for a request that is on its way: it is named as waiting only once that
  // one is done.
  for (;;) {
    const int connection = ReceiveHandOver(3, request, number);
    // The server closed the control socket: it wants one process fewer, or it stops.
    if (connection < 0) _exit(0);
    ::prctl(PR_SET_NAME, working_name);
    ::fcntl(connection, F_SETFL, ::fcntl(connection, F_GETFL) & ~O_NONBLOCK);
    // Aborted while it was on its way: it ends as an abort that finds it running would end it.
    if (!RequestStarts(number)) _exit(kAbortedStatus);
    int status = kAbortedStatus;
    {
      TRecordWriter out(connection, request.Id);
      try {
        status = handler_(request, out);
      } catch (...) {
        status = kAbortedStatus;
      }
      try {
        out.Close();
      } catch (...) {
        status = kAbortedStatus;
      }
    }
    ::close(connection);
    RequestEnded();
    ::prctl(PR_SET_NAME, kIdleName);
    // The request is over once the server has this: it writes FCGI_END_REQUEST behind the
    // records written here.
    if (!SendStatus(3, static_cast<uint32_t>(status & 0xff))) _exit(0);
  }
}

void TServer::Finished(TWorker& worker) {
  uint32_t status = 0;
  // Not yet, or the process ended without an answer: its end is reaped with its status.
  if (!ReadStatus(worker.control, status)) return;
  TSlot& slot = *worker.slot;
  worker.slot = nullptr;
  slot.child = -1;
  slot.abort_signalled = false;
  // Killed (its connection was closed under it) after it answered: it is not to be used again.
  const bool killed = slot.broken;
  if (slot.broken)
    slot.broken = false;
  else
    slot.protocol->Ended(status);
  // Enough processes wait for requests already (or the server stops): this one ends.
  if (killed || stopping_ || IdleWorkers() > options_.IdleProcesses) Retire(worker);
}

void TServer::Retire(TWorker& worker) {
  if (worker.control >= 0) {
    ::close(worker.control);
    worker.control = -1;
  }
}

void TServer::Read(TSlot& slot) {
  char buffer[64 * 1024];
  const ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // The web server closed the connection (or it broke): whatever runs for it is moot.
    Close(slot);
    return;
  }
  slot.last_input = Clock::now();
  try {
    slot.protocol->Feed(std::string_view(buffer, static_cast<size_t>(n)));
  } catch (const Exception&) {
    Close(slot);
    return;
  }
  // A peer that sends requests for answers without reading them gets no more than this held.
  if (slot.protocol->Output().size() > 64 * 1024) Close(slot);
}

void TServer::Flush(TSlot& slot) {
  std::string& output = slot.protocol->Output();
  while (!output.empty()) {
    const ssize_t n = ::send(slot.fd, output.data(), output.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Close(slot);
      return;
    }
    output.erase(0, static_cast<size_t>(n));
  }
  if (slot.protocol->Finished() || (stopping_ && slot.protocol->Idle())) Close(slot);
}

void TServer::Close(TSlot& slot) {
  // A request running for a connection that is gone ends at once, origin connection and all:
  // its process goes with it.
  if (slot.child > 0 && !slot.broken) {
    ::kill(slot.child, SIGKILL);
    slot.broken = true;
  }
  if (slot.fd >= 0) {
    ::close(slot.fd);
    slot.fd = -1;
  }
}

void TServer::Reap() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    const auto worker = std::find_if(workers_.begin(), workers_.end(),
                                     [pid](const TWorker& w) { return w.pid == pid; });
    if (worker == workers_.end()) continue;
    // A process that ended with its answer unread ends its request by that answer.
    if (worker->slot != nullptr && worker->control >= 0) Finished(*worker);
    if (TSlot* slot = worker->slot) {
      slot->child = -1;
      if (WIFSIGNALED(status) && !slot->broken) {
        Log("request process ended by signal " + std::to_string(WTERMSIG(status)));
        slot->broken = true;
      }
      if (slot->broken) {
        Close(*slot);
      } else {
        slot->protocol->Ended(static_cast<uint32_t>(WEXITSTATUS(status)));
      }
      slot->broken = false;
      slot->abort_signalled = false;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
      Log("request process ended by signal " + std::to_string(WTERMSIG(status)));
    }
    Retire(*worker);
    // Gone from the list at the top of the next turn: the turn under way may still point at it.
    worker->pid = -1;
  }
}

int TServer::Run() {
  listen_fd_ = options_.ListenFd;
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  TServerSignals signals;
  signal_read_ = signals.WaitHandle();

  std::vector<pollfd> polled;
  std::vector<TSlot*> polled_slots;
  // For the control sockets polled: their request processes, from index first_worker on.
  std::vector<TWorker*> polled_workers;
  while (!stopping_ || !slots_.empty() || !workers_.empty()) {
    const Clock::time_point now = Clock::now();
    // Each slot's bound: an aborted request's grace, or input left half sent.
    Clock::time_point next = Clock::time_point::max();
    for (TSlot& slot : slots_) {
      if (slot.child > 0 && slot.abort_signalled && !slot.broken) {
        if (now >= slot.kill_at) {
          ::kill(slot.child, SIGKILL);
          slot.broken = true;
        } else {
          next = std::min(next, slot.kill_at);
        }
      }
      if (slot.fd >= 0 && slot.child < 0 && slot.protocol->MidInput()) {
        const auto limit =
            slot.last_input + std::chrono::milliseconds(options_.IncompleteInputTimeoutMs);
        if (now >= limit)
          Close(slot);
        else
          next = std::min(next, limit);
      }
    }
    // A slot goes once its connection is closed and its process reaped.
    slots_.remove_if([](const TSlot& slot) { return slot.fd < 0 && slot.child < 0; });
    workers_.remove_if([](const TWorker& worker) { return worker.pid < 0; });
    if (stopping_ && slots_.empty() && workers_.empty()) break;

    polled.clear();
    polled_slots.clear();
    polled_workers.clear();
    polled.push_back({signal_read_, POLLIN, 0});
    polled_slots.push_back(nullptr);
    bool accepting = listen_fd_ >= 0 && slots_.size() < options_.MaxConns;
    if (accepting && now < accept_pause_until_) {
      accepting = false;
      next = std::min(next, accept_pause_until_);
    }
    if (accepting) {
      polled.push_back({listen_fd_, POLLIN, 0});
      polled_slots.push_back(nullptr);
    }
    const size_t first_worker = polled.size();
    for (TWorker& worker : workers_) {
      if (worker.slot == nullptr || worker.control < 0) continue;
      polled.push_back({worker.control, POLLIN, 0});
      polled_slots.push_back(nullptr);
      polled_workers.push_back(&worker);
    }
    for (TSlot& slot : slots_) {
      if (slot.fd < 0) continue;
      short events = POLLIN;
      if (!slot.protocol->Running() && !slot.protocol->Output().empty()) events |= POLLOUT;
      polled.push_back({slot.fd, events, 0});
      polled_slots.push_back(&slot);
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count());
    if (timeout < -1) timeout = 0;
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) throw EIdException("poll: " + ErrnoText(errno));
    if (ready <= 0) continue;

    if (polled[0].revents & POLLIN) {
      bool child_ended = false;
      signals.Take(child_ended, stopping_);
      if (child_ended) Reap();
      if (stopping_) {
        StopListening();
        for (TWorker& worker : workers_)
          if (worker.slot == nullptr) Retire(worker);
        for (TSlot& slot : slots_)
          if (slot.fd >= 0 && slot.protocol->Idle() && slot.protocol->Output().empty()) Close(slot);
      }
    }
    for (size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      TSlot* slot = polled_slots[i];
      if (slot == nullptr) {
        if (i < first_worker) {
          if (listen_fd_ >= 0 && polled[i].fd == listen_fd_) Accept();
        } else {
          // A request process answered: its request is over.
          TWorker* worker = polled_workers[i - first_worker];
          if (worker->pid > 0 && worker->slot != nullptr && worker->control == polled[i].fd)
            Finished(*worker);
        }
        continue;
      }
      if (slot->fd < 0) continue;
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(*slot);
      if (slot->fd >= 0 && !slot->protocol->Running() && !slot->protocol->Output().empty())
        Flush(*slot);
      else if (slot->fd >= 0 && stopping_ && slot->protocol->Idle())
        Close(*slot);
    }
    // Answers owed after a request ended (its END_REQUEST) go out without waiting for a turn.
    for (TSlot& slot : slots_)
      if (slot.fd >= 0 && !slot.protocol->Running() && !slot.protocol->Output().empty())
        Flush(slot);
  }
  StopListening();
  return 0;
}

}  // namespace

bool ServerAvailable() {
  return true;
}

int Serve(const ServerOptions& options, const RequestHandler& handler) {
  // Every connection and request costs the server a descriptor or two: take what the system
  // allows beyond the usual soft limit of 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  TServer server(options, handler);
  return server.Run();
}

}  // namespace Fcgi
