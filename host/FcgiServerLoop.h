#pragma once
// The FastCGI server's event loop, alike on every platform: what it waits for in each turn, when
// an aborted request's process is ended and a half-sent input gives up, which process takes a
// request, and what a process's answer or end means for its connection. Every call to the
// system goes through TServerPlatform, which each platform implements (FcgiServe_posix.cpp) and
// the unit tests imitate.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/FcgiPool.h"
#include "host/FcgiServer.h"

namespace Fcgi {

// How long an aborted request's process may take to finish the record it is writing.
inline constexpr auto kAbortGrace = std::chrono::milliseconds(1000);
// How long accepting waits when the process is out of descriptors or memory.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// At most one line in this time says that every request process was busy.
inline constexpr auto kCapLinePeriod = std::chrono::seconds(60);

// Who a request counts for among the requests at once of one client: its REMOTE_ADDR, an IPv6
// address by its /64 (one subscriber's or one machine's whole network: each address of it costs
// nothing), an IPv4-mapped one as its IPv4 address. Empty when the web server passed none.
std::string ClientKey(std::string_view remote_addr);

// As many request processes as `wanted`, but no more than a server with `descriptor_limit`
// descriptors can keep working: each holds a connection and a control channel in the server.
uint32_t ProcessesWithin(uint32_t wanted, uint64_t descriptor_limit);

// What the loop counts of its load.
struct TLoadCounts {
  // Requests whose parameters came whole, those refused among them.
  uint64_t Accepted = 0;
  // Requests that found every request process busy (TARNWICK_MAX_PROCESSES) and waited.
  uint64_t CapReached = 0;
  // Of those, the ones that got the 503 page when their time ran out.
  uint64_t QueueTimeouts = 0;
  // Requests refused with the 429 page (TARNWICK_MAX_PER_CLIENT).
  uint64_t ClientRefusals = 0;
};

// One handle the loop waits on, and what the wait found.
struct TWatch {
  THandle Handle = kNoHandle;
  // Wait for room to send as well as for input.
  bool Write = false;
  // Set by the wait: the handle is ready at all, and for reading (input, a close, a failure).
  bool Ready = false;
  bool Readable = false;
};

// What reached the server from outside between two waits.
struct TServerEvents {
  // A request process ended: the platform can tell which (Reap).
  bool ProcessEnded = false;
  // The server is to stop.
  bool Stop = false;
  // The server is to read its settings anew.
  bool Reload = false;
  // The server is to start the program file anew and hand it the listening socket (SIGUSR2).
  bool Upgrade = false;
};

// A request process that ended.
struct TProcessEnd {
  TProcessId Id = kNoProcess;
  // Ended by a signal (POSIX) rather than by exiting with ExitStatus.
  bool Signalled = false;
  int Signal = 0;
  // Ended the way the server ends processes (SIGKILL): no crash of its own.
  bool Killed = false;
  uint32_t ExitStatus = 0;
};

class TServerPlatform {
 public:
  virtual ~TServerPlatform() = default;
  virtual Clock::time_point Now() = 0;
  // Waits until a watched handle is ready, an event comes, or timeout_ms pass (-1: no limit);
  // marks the watches that are ready and returns the events.
  virtual TServerEvents Wait(std::vector<TWatch>& watches, int timeout_ms) = 0;
  // A connection waiting at the listening socket, or kNoHandle when none is; `exhausted` tells
  // that one waits but the process has no room for it (descriptors, memory).
  virtual THandle Accept(THandle listening, bool& exhausted) = 0;
  // Without waiting: the bytes received or sent (> 0), 0 when the connection is closed or broken,
  // -1 when nothing can be received or sent yet.
  virtual std::ptrdiff_t Receive(THandle connection, char* buffer, size_t size) = 0;
  virtual std::ptrdiff_t Send(THandle connection, const char* data, size_t size) = 0;
  virtual void Close(THandle connection) = 0;
  // Closes the listening socket (and removes a unix socket the server bound).
  virtual void StopListening(THandle listening) = 0;
  // Starts a request process that waits for its first request; false, with a line for the log
  // in `error`, when none could be started.
  virtual bool StartProcess(TProcessId& id, THandle& control, std::string& error) = 0;
  // Hands a request and its connection to the waiting process `id`, on its control channel
  // (where the system passes a socket to a named process, the connection goes to that one);
  // false when it has gone.
  virtual bool HandOver(TProcessId id, THandle control, THandle connection, const TRequest& request,
                        uint32_t number) = 0;
  // Without waiting: the status a process answered with for its request; false while it has not
  // answered, or when it ended without an answer.
  virtual bool ReadStatus(THandle control, uint32_t& status) = 0;
  // Closes the server's end of a control channel: the process ends after its request.
  virtual void Release(THandle control) = 0;
  // Ends a process at once, wherever it waits (with it go its request's origin connections).
  virtual void Kill(TProcessId id) = 0;
  // Tells a process that the web server aborted its request, numbered `number`.
  virtual void Abort(TProcessId id, uint32_t number) = 0;
  // The processes that ended since the last call.
  virtual std::vector<TProcessEnd> Reap() = 0;
  // Starts the program file anew as a server on `listening`, which it inherits; `ready` is then
  // watched until SuccessorReady tells. False, with a line for the log in `error`, when it could
  // not be started (and where the platform has no upgrade).
  virtual bool StartSuccessor(THandle listening, THandle& ready, std::string& error) {
    (void)listening;
    (void)ready;
    error = "no upgrade on this system";
    return false;
  }
  // Without waiting: 1 once the new server serves, 0 when it ended without serving, -1 while it
  // has not told yet. Once it has told, `ready` is closed.
  virtual int SuccessorReady(THandle ready) {
    (void)ready;
    return 0;
  }
  // Closes the listening socket, which the new server serves from now on: a unix socket the
  // server bound stays, as the new server's.
  virtual void LeaveListening(THandle listening) { Close(listening); }
};

class TServerLoop {
 public:
  // Serves on options.ListenFd; `options` and `platform` outlive the loop.
  TServerLoop(const ServerOptions& options, TServerPlatform& platform);

  // Serves until it is told to stop and the requests under way have ended.
  void Run();
  // One turn: the time-outs due, one wait, and what it found. False once the server has stopped
  // and nothing is left to do.
  bool Turn();
  const TPool& Pool() const { return pool_; }
  const TLoadCounts& Counts() const { return counts_; }
  // Requests waiting for a free process now.
  size_t WaitingRequests() const { return queue_.size(); }
  // Request processes running a request now.
  size_t WorkingProcesses() const { return pool_.WorkingCount(); }

 private:
  void Accept();
  void Read(TSlot& slot);
  void Flush(TSlot& slot);
  void Admit(TSlot& slot, const TRequest& request);
  void Start(TSlot& slot, const TRequest& request);
  void Dispatch();
  void Refuse(TSlot& slot, const TRequest& request, int status);
  void Unqueue(TSlot& slot);
  size_t ClientRequests(const TSlot& slot) const;
  TWorker* Spawn();
  void Finished(TWorker& worker);
  void Retire(TWorker& worker);
  void Reap();
  void Reload();
  void Upgrade();
  void Succeeded();
  // Stops accepting; the requests under way end, each on its connection.
  void BeginStop();
  // Sets what the status page shows of the server itself (ServerOptions::Counters), as it
  // stands, with `handing_over` waiting processes about to take a request.
  void Publish(size_t handing_over = 0);
  void Close(TSlot& slot);
  void StopListening();
  void Log(const std::string& line) const {
    if (options_.Log) options_.Log(line);
  }

  const ServerOptions& options_;
  TServerPlatform& platform_;
  THandle listen_ = kNoHandle;
  bool stopping_ = false;
  // While a new server started by an upgrade has not told whether it serves: what tells.
  THandle successor_ = kNoHandle;
  // The listening socket is the new server's.
  bool handed_over_ = false;
  TPool pool_;
  Clock::time_point accept_pause_until_{};
  // The requests waiting for a free process, first come first.
  std::deque<TSlot*> queue_;
  TLoadCounts counts_;
  std::optional<Clock::time_point> last_cap_line_;
  // Reused from turn to turn: what is watched, and whose it is.
  std::vector<TWatch> watches_;
  std::vector<TSlot*> watched_slots_;
  std::vector<TWorker*> watched_workers_;
};

}  // namespace Fcgi
