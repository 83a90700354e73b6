/*
 * Ties connections to the processes that run their requests: Assign sets the link on both sides,
 * the worker's slot pointer and the slot's process id, and Unassign clears both. List elements
 * stay in place as others come and go, so these pointers hold until the slot is erased.
 */
#include "host/FcgiPool.h"

namespace Fcgi {

TSlot& TPool::AddSlot(THandle socket, Clock::time_point now) {
  TSlot& slot = Slots.emplace_back();
  slot.Socket = socket;
  slot.LastInput = now;
  return slot;
}

TWorker& TPool::AddWorker(TProcessId id, THandle control) {
  TWorker& worker = Workers.emplace_back();
  worker.Id = id;
  worker.Control = control;
  return worker;
}

TWorker* TPool::Waiting() {
  TWorker* waiting = nullptr;
  for (TWorker& candidate : Workers)
    if (candidate.Slot == nullptr && candidate.Control != kNoHandle) waiting = &candidate;
  return waiting;
}

size_t TPool::WaitingCount() const {
  size_t count = 0;
  for (const TWorker& worker : Workers)
    if (worker.Slot == nullptr && worker.Control != kNoHandle) ++count;
  return count;
}

size_t TPool::WorkingCount() const {
  size_t count = 0;
  for (const TWorker& worker : Workers)
    if (worker.Slot != nullptr && worker.Id != kNoProcess) ++count;
  return count;
}

TWorker* TPool::Find(TProcessId id) {
  for (TWorker& worker : Workers)
    if (worker.Id == id) return &worker;
  return nullptr;
}

uint32_t TPool::NextNumber() {
  // The number after 0x7fffffff is 1, so numbers repeat after a wrap.
  if (++LastNumber > 0x7fffffff) LastNumber = 1;
  return LastNumber;
}

void TPool::Assign(TWorker& worker, TSlot& slot, uint32_t number) {
  worker.Slot = &slot;
  slot.Number = number;
  slot.Child = worker.Id;
  slot.AbortSignalled = false;
}

TSlot& TPool::Unassign(TWorker& worker) {
  // The worker must have a slot when this is called.
  TSlot& slot = *worker.Slot;
  worker.Slot = nullptr;
  slot.Child = kNoProcess;
  slot.AbortSignalled = false;
  return slot;
}

void TPool::Sweep() {
  // A closed slot with a process still assigned stays, since that worker's pointer leads to it.
  Slots.remove_if(
      [](const TSlot& slot) { return slot.Socket == kNoHandle && slot.Child == kNoProcess; });
  Workers.remove_if([](const TWorker& worker) { return worker.Id == kNoProcess; });
}

}  // namespace Fcgi
