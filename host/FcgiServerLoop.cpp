#include "host/FcgiServerLoop.h"

#include <algorithm>

#include "host/FcgiStatus.h"

#include "rtl/Exception.h"
#include "sockets/IdSocketOS.h"

namespace Fcgi {

std::string ClientKey(std::string_view remote_addr) {
  uint8_t bytes[16];
  const std::string text(remote_addr);
  if (text.find(':') == std::string::npos || !IdSocketOS::ParseIPv6(text, bytes)) return text;
  if (std::all_of(bytes, bytes + 10, [](uint8_t b) { return b == 0; }) && bytes[10] == 0xff &&
      bytes[11] == 0xff)
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
           std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
  std::fill(bytes + 8, bytes + 16, uint8_t{0});
  return IdSocketOS::FormatIPv6(bytes) + "/64";
}

uint32_t ProcessesWithin(uint32_t wanted, uint64_t descriptor_limit) {
  // Left for the listening socket, the signals, the standard streams and the control channels
  // of the processes that wait for a request.
  constexpr uint64_t kReserved = 64;
  const uint64_t allowed =
      descriptor_limit > kReserved + 2 ? (descriptor_limit - kReserved) / 2 : 1;
  return static_cast<uint32_t>(std::min<uint64_t>(wanted, allowed));
}

TServerLoop::TServerLoop(const ServerOptions& options, TServerPlatform& platform)
    : options_(options), platform_(platform), listen_(options.ListenFd) {}

void TServerLoop::Run() {
  while (Turn()) {
  }
  StopListening();
}

bool TServerLoop::Turn() {
  if (stopping_ && pool_.Empty()) return false;
  const Clock::time_point now = platform_.Now();
  // Each slot's bound: an aborted request's grace, or input left half sent.
  Clock::time_point next = Clock::time_point::max();
  for (TSlot& slot : pool_.Slots) {
    if (slot.Child != kNoProcess && slot.AbortSignalled && !slot.Broken) {
      if (now >= slot.KillAt) {
        platform_.Kill(slot.Child);
        slot.Broken = true;
      } else {
        next = std::min(next, slot.KillAt);
      }
    }
    if (slot.Socket != kNoHandle && slot.Child == kNoProcess && slot.Protocol->MidInput()) {
      const auto limit =
          slot.LastInput + std::chrono::milliseconds(options_.IncompleteInputTimeoutMs);
      if (now >= limit)
        Close(slot);
      else
        next = std::min(next, limit);
    }
  }
  // The requests that waited their time for a process get the 503 page (the first came first).
  const auto queue_time = std::chrono::milliseconds(options_.QueueTimeMs);
  while (!queue_.empty()) {
    TSlot& waiting = *queue_.front();
    if (now < waiting.WaitingSince + queue_time) {
      next = std::min(next, waiting.WaitingSince + queue_time);
      break;
    }
    const TRequest request = std::move(*waiting.Waiting);
    Unqueue(waiting);
    ++counts_.QueueTimeouts;
    Refuse(waiting, request, 503);
  }
  // A slot goes once its connection is closed and its process reaped.
  pool_.Sweep();
  Publish();
  if (stopping_ && pool_.Empty()) return false;

  watches_.clear();
  watched_slots_.clear();
  watched_workers_.clear();
  bool accepting = listen_ != kNoHandle && pool_.Slots.size() < options_.MaxConns;
  if (accepting && now < accept_pause_until_) {
    accepting = false;
    next = std::min(next, accept_pause_until_);
  }
  if (accepting) {
    watches_.push_back({listen_});
    watched_slots_.push_back(nullptr);
  }
  if (successor_ != kNoHandle) {
    watches_.push_back({successor_});
    watched_slots_.push_back(nullptr);
  }
  // For the control channels watched: their request processes, from index first_worker on.
  const size_t first_worker = watches_.size();
  for (TWorker& worker : pool_.Workers) {
    if (worker.Slot == nullptr || worker.Control == kNoHandle) continue;
    watches_.push_back({worker.Control});
    watched_slots_.push_back(nullptr);
    watched_workers_.push_back(&worker);
  }
  for (TSlot& slot : pool_.Slots) {
    if (slot.Socket == kNoHandle) continue;
    watches_.push_back(
        {slot.Socket, !slot.Protocol->Running() && !slot.Protocol->Output().empty()});
    watched_slots_.push_back(&slot);
  }
  int timeout = -1;
  if (next != Clock::time_point::max()) {
    // A bound passed meanwhile is due now: a wait of -1 would be one without end.
    timeout = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(next - platform_.Now()).count());
    if (timeout < 0) timeout = 0;
  }
  const TServerEvents events = platform_.Wait(watches_, timeout);

  if (events.Reload) Reload();
  if (events.Upgrade) Upgrade();
  if (events.ProcessEnded || events.Stop) {
    if (events.Stop) stopping_ = true;
    if (events.ProcessEnded) Reap();
    if (stopping_) BeginStop();
  }
  for (size_t i = 0; i < watches_.size(); ++i) {
    if (!watches_[i].Ready) continue;
    TSlot* slot = watched_slots_[i];
    if (slot == nullptr) {
      if (i < first_worker) {
        if (listen_ != kNoHandle && watches_[i].Handle == listen_) Accept();
        if (successor_ != kNoHandle && watches_[i].Handle == successor_) Succeeded();
      } else {
        // A request process answered: its request is over.
        TWorker* worker = watched_workers_[i - first_worker];
        if (worker->Id != kNoProcess && worker->Slot != nullptr &&
            worker->Control == watches_[i].Handle)
          Finished(*worker);
      }
      continue;
    }
    if (slot->Socket == kNoHandle) continue;
    if (watches_[i].Readable) Read(*slot);
    if (slot->Socket != kNoHandle && !slot->Protocol->Running() &&
        !slot->Protocol->Output().empty())
      Flush(*slot);
    else if (slot->Socket != kNoHandle &&
             (slot->Protocol->Finished() || (stopping_ && slot->Protocol->Idle())))
      Close(*slot);
  }
  // Processes that came free in this turn take the requests that wait.
  Dispatch();
  // Answers owed after a request ended (its END_REQUEST) go out without waiting for a turn.
  for (TSlot& slot : pool_.Slots)
    if (slot.Socket != kNoHandle && !slot.Protocol->Running() && !slot.Protocol->Output().empty())
      Flush(slot);
  return true;
}

void TServerLoop::Publish(size_t handing_over) {
  TServerCounters* counters = options_.Counters;
  if (counters == nullptr) return;
  uint64_t processes = 0;
  for (const TWorker& worker : pool_.Workers)
    if (worker.Id != kNoProcess) ++processes;
  const uint64_t working = pool_.WorkingCount() + handing_over;
  counters->Accepted.store(counts_.Accepted, std::memory_order_relaxed);
  counters->Working.store(working, std::memory_order_relaxed);
  counters->IdleProcesses.store(pool_.WaitingCount() - handing_over, std::memory_order_relaxed);
  counters->Processes.store(processes, std::memory_order_relaxed);
  // The server alone sets it, so it never goes back.
  if (working > counters->MostWorking.load(std::memory_order_relaxed))
    counters->MostWorking.store(working, std::memory_order_relaxed);
  counters->CapReached.store(counts_.CapReached, std::memory_order_relaxed);
  counters->Queued.store(queue_.size(), std::memory_order_relaxed);
  counters->QueueTimeouts.store(counts_.QueueTimeouts, std::memory_order_relaxed);
  counters->ClientRefusals.store(counts_.ClientRefusals, std::memory_order_relaxed);
}

void TServerLoop::StopListening() {
  if (listen_ == kNoHandle) return;
  if (handed_over_)
    platform_.LeaveListening(listen_);
  else
    platform_.StopListening(listen_);
  listen_ = kNoHandle;
}

void TServerLoop::Accept() {
  while (pool_.Slots.size() < options_.MaxConns) {
    bool exhausted = false;
    const THandle socket = platform_.Accept(listen_, exhausted);
    if (socket == kNoHandle) {
      // None waits. Out of descriptors, the connection stays queued; the next try waits a
      // moment instead of spinning on a socket that stays ready.
      if (exhausted) accept_pause_until_ = platform_.Now() + kAcceptPause;
      return;
    }
    TSlot& slot = pool_.AddSlot(socket, platform_.Now());
    ServerValues values;
    values.MaxConns = options_.MaxConns;
    values.MaxReqs = options_.MaxConns;
    values.MpxsConns = false;
    // The client's address is the loop's own concern, whatever the relay reads.
    slot.Protocol =
        std::make_unique<TConnection>(values, [keep = options_.Keep](std::string_view name) {
          return name == "REMOTE_ADDR" || (keep && keep(name));
        });
    TSlot* self = &slot;
    slot.Protocol->OnStart = [this, self](const TRequest& request) { Admit(*self, request); };
    slot.Protocol->OnAbort = [this, self] {
      if (self->Waiting) {
        // Nothing runs for it yet: it just stops waiting.
        Unqueue(*self);
        self->Protocol->Ended(kAbortedStatus);
      } else if (self->Child != kNoProcess && !self->AbortSignalled) {
        self->AbortSignalled = true;
        self->KillAt = platform_.Now() + kAbortGrace;
        platform_.Abort(self->Child, self->Number);
      }
    };
  }
}

void TServerLoop::Admit(TSlot& slot, const TRequest& request) {
  ++counts_.Accepted;
  const auto remote = request.Params.find("REMOTE_ADDR");
  slot.Client = remote == request.Params.end() ? std::string() : ClientKey(remote->second);
  // A client without an address cannot be told apart from others: no limit holds it back.
  if (options_.MaxPerClient > 0 && !slot.Client.empty() &&
      ClientRequests(slot) >= options_.MaxPerClient) {
    ++counts_.ClientRefusals;
    Refuse(slot, request, 429);
    return;
  }
  // Behind the requests that wait already, even when a process has just come free for them.
  if (queue_.empty() && pool_.WorkingCount() < options_.MaxProcesses) {
    Start(slot, request);
    return;
  }
  const Clock::time_point now = platform_.Now();
  ++counts_.CapReached;
  if (!last_cap_line_ || now - *last_cap_line_ >= kCapLinePeriod) {
    last_cap_line_ = now;
    Log("reached TARNWICK_MAX_PROCESSES (" + std::to_string(options_.MaxProcesses) +
        "); consider raising it");
  }
  slot.Waiting = request;
  slot.WaitingSince = now;
  queue_.push_back(&slot);
}

size_t TServerLoop::ClientRequests(const TSlot& slot) const {
  size_t count = 0;
  for (const TSlot& other : pool_.Slots)
    if (&other != &slot && other.Socket != kNoHandle && other.Protocol->Running() &&
        other.Client == slot.Client)
      ++count;
  return count;
}

void TServerLoop::Dispatch() {
  while (!queue_.empty() && pool_.WorkingCount() < options_.MaxProcesses) {
    TSlot& slot = *queue_.front();
    const TRequest request = std::move(*slot.Waiting);
    Unqueue(slot);
    Start(slot, request);
  }
}

void TServerLoop::Unqueue(TSlot& slot) {
  slot.Waiting.reset();
  queue_.erase(std::remove(queue_.begin(), queue_.end(), &slot), queue_.end());
}

void TServerLoop::Refuse(TSlot& slot, const TRequest& request, int status) {
  // As long as the wait the server allows: sooner, a request would likely wait again.
  const int retry_after = std::max(1, (options_.QueueTimeMs + 999) / 1000);
  if (options_.Counters != nullptr) options_.Counters->Answered(status);
  slot.Protocol->Answer(options_.Refusal
                            ? options_.Refusal(request, status, retry_after)
                            : "Status: " + std::to_string(status) +
                                  "\r\nRetry-After: " + std::to_string(retry_after) + "\r\n\r\n");
}

void TServerLoop::Start(TSlot& slot, const TRequest& request) {
  // A waiting process if there is one, else a new one; one that has gone meanwhile is dropped.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TWorker* worker = pool_.Waiting();
    if (worker == nullptr) worker = Spawn();
    if (worker == nullptr) break;
    const uint32_t number = pool_.NextNumber();
    // The request may read the status page: it shows itself at work.
    Publish(1);
    if (!platform_.HandOver(worker->Id, worker->Control, slot.Socket, request, number)) {
      platform_.Kill(worker->Id);
      Retire(*worker);
      continue;
    }
    TPool::Assign(*worker, slot, number);
    return;
  }
  // No process for it: the request ends as overloaded rather than hangs.
  slot.Protocol->Ended(kAbortedStatus);
}

TWorker* TServerLoop::Spawn() {
  TProcessId id = kNoProcess;
  THandle control = kNoHandle;
  std::string error;
  if (!platform_.StartProcess(id, control, error)) {
    Log(error);
    return nullptr;
  }
  return &pool_.AddWorker(id, control);
}

void TServerLoop::Finished(TWorker& worker) {
  uint32_t status = 0;
  // Not yet, or the process ended without an answer: its end is reaped with its status.
  if (!platform_.ReadStatus(worker.Control, status)) return;
  TSlot& slot = TPool::Unassign(worker);
  // Killed (its connection was closed under it) after it answered: it is not to be used again.
  const bool killed = slot.Broken;
  if (slot.Broken)
    slot.Broken = false;
  else
    slot.Protocol->Ended(status);
  // Enough processes wait for requests already (or the server stops): this one ends.
  if (killed || worker.Stale || stopping_ || pool_.WaitingCount() > options_.IdleProcesses)
    Retire(worker);
}

void TServerLoop::Reload() {
  if (!options_.Reload || !options_.Reload()) return;
  // A request process holds the settings it was started with: the waiting ones go now, the
  // working ones once their request is done, and the requests from now on get new ones.
  for (TWorker& worker : pool_.Workers) {
    worker.Stale = true;
    if (worker.Slot == nullptr) Retire(worker);
  }
}

void TServerLoop::Upgrade() {
  if (stopping_ || successor_ != kNoHandle) {
    Log(std::string("SIGUSR2: ignored: ") +
        (stopping_ ? "the server is stopping" : "a new server is starting already"));
    return;
  }
  std::string error;
  if (!platform_.StartSuccessor(listen_, successor_, error)) {
    successor_ = kNoHandle;
    Log("SIGUSR2: the program cannot be started anew (" + error + "); serving on");
  }
}

void TServerLoop::Succeeded() {
  const int ready = platform_.SuccessorReady(successor_);
  if (ready < 0) return;
  successor_ = kNoHandle;
  if (ready == 0) {
    Log("SIGUSR2: the new server ended before it served; serving on");
    return;
  }
  // The new server accepts from the same socket: no connection waits for this one any more.
  Log("SIGUSR2: the new server serves; this one ends once its requests have");
  handed_over_ = true;
  stopping_ = true;
  BeginStop();
}

void TServerLoop::BeginStop() {
  StopListening();
  for (TWorker& worker : pool_.Workers)
    if (worker.Slot == nullptr) Retire(worker);
  for (TSlot& slot : pool_.Slots)
    if (slot.Socket != kNoHandle && slot.Protocol->Idle() && slot.Protocol->Output().empty())
      Close(slot);
}

void TServerLoop::Retire(TWorker& worker) {
  if (worker.Control != kNoHandle) {
    platform_.Release(worker.Control);
    worker.Control = kNoHandle;
  }
}

void TServerLoop::Read(TSlot& slot) {
  char buffer[64 * 1024];
  const std::ptrdiff_t n = platform_.Receive(slot.Socket, buffer, sizeof buffer);
  if (n < 0) return;
  if (n == 0) {
    // The web server closed the connection (or it broke): whatever runs for it is moot.
    Close(slot);
    return;
  }
  slot.LastInput = platform_.Now();
  try {
    slot.Protocol->Feed(std::string_view(buffer, static_cast<size_t>(n)));
  } catch (const Exception&) {
    Close(slot);
    return;
  }
  // A peer that sends requests for answers without reading them gets no more than this held.
  if (slot.Protocol->Output().size() > 64 * 1024) Close(slot);
}

void TServerLoop::Flush(TSlot& slot) {
  std::string& output = slot.Protocol->Output();
  while (!output.empty()) {
    const std::ptrdiff_t n = platform_.Send(slot.Socket, output.data(), output.size());
    if (n < 0) return;
    if (n == 0) {
      Close(slot);
      return;
    }
    output.erase(0, static_cast<size_t>(n));
  }
  if (slot.Protocol->Finished() || (stopping_ && slot.Protocol->Idle())) Close(slot);
}

void TServerLoop::Close(TSlot& slot) {
  // A request waiting for a process whose web server has gone waits no longer.
  if (slot.Waiting) Unqueue(slot);
  // A request running for a connection that is gone ends at once, origin connection and all, as
  // an aborted one does: told, its process ends where it stands, unless it is finishing a record
  // or, its response sent, its access log line; within the grace, or it is killed. (A web server
  // closes as soon as it has the whole body its header block announced.)
  if (slot.Child != kNoProcess && !slot.Broken && !slot.AbortSignalled) {
    slot.AbortSignalled = true;
    slot.KillAt = platform_.Now() + kAbortGrace;
    platform_.Abort(slot.Child, slot.Number);
  }
  if (slot.Socket != kNoHandle) {
    platform_.Close(slot.Socket);
    slot.Socket = kNoHandle;
  }
}

void TServerLoop::Reap() {
  for (const TProcessEnd& end : platform_.Reap()) {
    TWorker* worker = pool_.Find(end.Id);
    if (worker == nullptr) continue;
    // A process that ended with its answer unread ends its request by that answer.
    if (worker->Slot != nullptr && worker->Control != kNoHandle) Finished(*worker);
    if (TSlot* slot = worker->Slot) {
      slot->Child = kNoProcess;
      if (end.Signalled && !slot->Broken) {
        Log("request process ended by signal " + std::to_string(end.Signal));
        slot->Broken = true;
      }
      if (slot->Broken) {
        Close(*slot);
      } else {
        slot->Protocol->Ended(end.ExitStatus);
      }
      slot->Broken = false;
      slot->AbortSignalled = false;
    } else if (end.Signalled && !end.Killed) {
      Log("request process ended by signal " + std::to_string(end.Signal));
    }
    Retire(*worker);
    // Gone from the list at the top of the next turn: the turn under way may still point at it.
    worker->Id = kNoProcess;
  }
}

}  // namespace Fcgi
