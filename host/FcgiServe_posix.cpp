// The FastCGI server's platform on POSIX systems: poll(), non-blocking sockets, and request
// processes forked from the server (FcgiProcess_posix.cpp) that get each request's connection
// over a unix socket (FcgiHandOver_posix.cpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/FcgiHandOver.h"
#include "host/FcgiProcess.h"
#include "host/FcgiServe.h"
#include "host/FcgiServerLoop.h"
#include "host/FcgiSignals.h"
#include "support/IdException.h"

namespace Fcgi {

namespace {

// Carries out the server loop's requests with system calls. Handles are plain descriptors here,
// and the loop decides when each one is closed, except for the successor's pipe, which
// SuccessorReady closes itself.
class TPosixPlatform : public TServerPlatform {
 public:
  // A connection can vanish between poll and accept; with O_NONBLOCK, Accept then returns instead
  // of holding up the whole server.
  TPosixPlatform(const ServerOptions& options, const RequestHandler& handler)
      : options_(options), handler_(handler), listen_fd_(options.ListenFd) {
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  }

  Clock::time_point Now() override { return Clock::now(); }

  TServerEvents Wait(std::vector<TWatch>& watches, int timeout_ms) override {
    // The signals' pipe first, then the watches in their order.
    polled_.clear();
    polled_.push_back({signals_.WaitHandle(), POLLIN, 0});
    for (const TWatch& watch : watches)
      polled_.push_back({static_cast<int>(watch.Handle),
                         static_cast<short>(watch.Write ? POLLIN | POLLOUT : POLLIN), 0});
    const int ready = ::poll(polled_.data(), polled_.size(), timeout_ms);
    // A signal may interrupt the wait; that returns no events, like a timeout, and leaves the
    // watches as they came.
    if (ready < 0 && errno != EINTR)
      throw EIdException("poll: " + std::string(std::strerror(errno)));
    TServerEvents events;
    if (ready <= 0) return events;
    for (size_t i = 0; i < watches.size(); ++i) {
      // Entry 0 is the signals' pipe, so watch i is at i + 1. Hang-ups and errors count as
      // readable, which lets Receive find them; a watch that can only be written to is Ready but
      // not Readable.
      const short revents = polled_[i + 1].revents;
      watches[i].Ready = revents != 0;
      watches[i].Readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    if (polled_[0].revents & POLLIN)
      signals_.Take(events.ProcessEnded, events.Stop, events.Reload, events.Upgrade);
    return events;
  }

  // `exhausted` is set only when no connection is returned: true if descriptors or kernel memory
  // ran out, false for an empty queue or any other error.
  THandle Accept(THandle listening, bool& exhausted) override {
    // The connection is left blocking on purpose: O_NONBLOCK would be shared with the request
    // process that gets it, whose writes expect to block. Receive and Send ask for MSG_DONTWAIT on
    // each call instead.
    const int fd = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // EAGAIN: the queue is empty.
    exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    return kNoHandle;
  }

  // Returns -1 for nothing yet and 0 for a connection that is closed or failed, so the caller
  // treats both ends alike.
  std::ptrdiff_t Receive(THandle connection, char* buffer, size_t size) override {
    const ssize_t n = ::recv(static_cast<int>(connection), buffer, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    return n < 0 ? 0 : n;
  }

  std::ptrdiff_t Send(THandle connection, const char* data, size_t size) override {
    for (;;) {
      const ssize_t n =
          ::send(static_cast<int>(connection), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
      return n < 0 ? 0 : n;
    }
  }

  void Close(THandle connection) override { ::close(static_cast<int>(connection)); }

  void StopListening(THandle listening) override {
    ::close(static_cast<int>(listening));
    // The number may soon belong to another descriptor, so later request processes must not be
    // given it as the listening socket.
    listen_fd_ = -1;
    if (!options_.UnixPath.empty()) ::unlink(options_.UnixPath.c_str());
  }

  bool StartProcess(TProcessId& id, THandle& control, std::string& error) override {
    return StartRequestProcess(handler_, listen_fd_, id, control, error);
  }

  bool HandOver(TProcessId, THandle control, THandle connection, const TRequest& request,
                uint32_t number) override {
    return SendHandOver(static_cast<int>(control), static_cast<int>(connection), request, number);
  }

  bool ReadStatus(THandle control, uint32_t& status) override {
    return Fcgi::ReadStatus(static_cast<int>(control), status);
  }

  void Release(THandle control) override { ::close(static_cast<int>(control)); }
  void Kill(TProcessId id) override { KillRequestProcess(id); }
  void Abort(TProcessId id, uint32_t number) override { AbortRequestProcess(id, number); }
  std::vector<TProcessEnd> Reap() override { return ReapRequestProcesses(); }

  // Starts the new server on the same listening socket. Its write end of a pipe tells how it
  // fares: a byte means ready, and end of file means it ended or closed the pipe without saying
  // so.
  bool StartSuccessor(THandle listening, THandle& ready, std::string& error) override {
    if (options_.UpgradeCommand.empty() || options_.UpgradeCommand.front().empty()) {
      error = "the program file is not known";
      return false;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      error = "pipe: " + std::string(std::strerror(errno));
      return false;
    }
    std::vector<std::string> words = options_.UpgradeCommand;
    words.insert(words.end(),
                 {"--listen-fd", std::to_string(listening), "--ready-fd", std::to_string(ends[1])});
    // Points into `words`, which must not change from here on. It is built before the fork so that
    // the child has nothing to allocate.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The new server gets the listening socket and the pipe, and none of this one's
      // connections, control channels or request processes' pipes.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::fcntl(static_cast<int>(listening), F_SETFD, 0);
      ::fcntl(ends[1], F_SETFD, 0);
      // The signal mask outlives execv, so signals blocked here would stay blocked in the new
      // server.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      // Reached only if execv failed. The exit closes the child's write end, which SuccessorReady
      // reports as 0; _exit leaves the parent's exit handlers and buffered output alone.
      _exit(127);
    }
    // Saved at once, since the close that follows may change errno.
    const int start_error = errno;
    ::close(ends[1]);
    if (pid < 0) {
      ::close(ends[0]);
      error = "fork: " + std::string(std::strerror(start_error));
      return false;
    }
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    ready = ends[0];
    return true;
  }

  // Returns -1 while there is no word yet. With 1 (ready) or 0 (gone) the descriptor is closed, so
  // `ready` must not be used again.
  int SuccessorReady(THandle ready) override {
    char told = 0;
    const ssize_t n = ::read(static_cast<int>(ready), &told, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
    ::close(static_cast<int>(ready));
    return n == 1 ? 1 : 0;
  }

  // Unlike StopListening, keeps the unix socket's path, which leads to the socket the successor
  // now serves.
  void LeaveListening(THandle listening) override {
    ::close(static_cast<int>(listening));
    listen_fd_ = -1;
  }

 private:
  // References only: what Serve passes in must outlive the platform.
  const ServerOptions& options_;
  const RequestHandler& handler_;
  // What request processes started from now on are to leave alone.
  int listen_fd_;
  TServerSignals signals_;
  std::vector<pollfd> polled_;
};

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
  ServerOptions bounded = options;
  // Read again because raising the limit may have failed; the process bound has to follow the
  // limit in force.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    bounded.MaxProcesses = ProcessesWithin(options.MaxProcesses, files.rlim_cur);
    if (bounded.MaxProcesses < options.MaxProcesses && options.Log)
      options.Log("TARNWICK_MAX_PROCESSES (" + std::to_string(options.MaxProcesses) +
                  ") is more than the descriptor limit of " + std::to_string(files.rlim_cur) +
                  " allows; using " + std::to_string(bounded.MaxProcesses));
  }
  // The platform keeps a reference to `bounded` and the loop uses the platform, so the three are
  // declared in this order and destroyed in reverse.
  TPosixPlatform platform(bounded, handler);
  TServerLoop loop(bounded, platform);
  // Told only once the platform and loop are built, so an exception from either comes before any
  // word of being ready.
  if (bounded.Ready) bounded.Ready();
  loop.Run();
  return 0;
}

}  // namespace Fcgi
