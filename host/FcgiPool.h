#pragma once
// The FastCGI server's bookkeeping, alike on every platform: its connections (slots), its
// request processes (workers), and which process runs which connection's request. The event
// loop (FcgiServerLoop) decides; the platform makes the calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "host/FcgiConnection.h"

namespace Fcgi {

using Clock = std::chrono::steady_clock;
// A connection, a listening socket or a request process's control channel as the platform names
// it (a descriptor on POSIX; a SOCKET or a HANDLE on Windows).
using THandle = std::intptr_t;
inline constexpr THandle kNoHandle = -1;
// A request process as the platform names it (a pid on POSIX).
using TProcessId = std::int64_t;
inline constexpr TProcessId kNoProcess = -1;

struct TSlot {
  THandle Socket = kNoHandle;
  std::unique_ptr<TConnection> Protocol;
  // The process running this connection's request, or kNoProcess.
  TProcessId Child = kNoProcess;
  // The number the server gave the running request: its aborts carry it.
  uint32_t Number = 0;
  bool AbortSignalled = false;
  Clock::time_point KillAt{};
  // The request's process was killed or crashed: the connection may hold half a record.
  bool Broken = false;
  Clock::time_point LastInput{};
  // A request that waits for a free process, and since when.
  std::optional<TRequest> Waiting;
  Clock::time_point WaitingSince{};
  // Whose the running or waiting request is (ClientKey of its REMOTE_ADDR; empty: unknown).
  std::string Client;
};

// A request process. It is started once and then runs one request after another: the server
// hands it a request and the request's connection on its control channel, it writes the
// response on the connection, and it answers with the request's status. Starting a process for
// every request would cost more than relaying a small file does.
struct TWorker {
  // kNoProcess once the process has ended.
  TProcessId Id = kNoProcess;
  // The server's end of the control channel; kNoHandle once the process was told to end.
  THandle Control = kNoHandle;
  // The connection whose request it runs, or none while it waits for one.
  TSlot* Slot = nullptr;
  // Started before the settings were read anew: it ends with the request it runs.
  bool Stale = false;
};

class TPool {
 public:
  std::list<TSlot> Slots;
  std::list<TWorker> Workers;
  // The number the last request handed over was given.
  uint32_t LastNumber = 0;

  TSlot& AddSlot(THandle socket, Clock::time_point now);
  TWorker& AddWorker(TProcessId id, THandle control);
  // A process that waits for a request (the one started last), or none.
  TWorker* Waiting();
  size_t WaitingCount() const;
  // The processes running a request (those killed and not yet reaped among them, not those
  // reaped and not yet swept).
  size_t WorkingCount() const;
  TWorker* Find(TProcessId id);
  // The number of the next request handed over: never 0, which a request process holds before
  // its first request, and never above 2^31 - 1, so that it fits a signal's value.
  uint32_t NextNumber();
  // The process runs the slot's request, numbered `number`, from now on.
  static void Assign(TWorker& worker, TSlot& slot, uint32_t number);
  // The process answered: its request is over, and the slot it ran for is returned.
  static TSlot& Unassign(TWorker& worker);
  // Drops the slots whose connection is closed and whose process has ended, and the workers
  // whose process has ended.
  void Sweep();
  bool Empty() const { return Slots.empty() && Workers.empty(); }
};

}  // namespace Fcgi
