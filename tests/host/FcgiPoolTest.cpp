// The FastCGI server's bookkeeping of connections and request processes, without processes.
#include <gtest/gtest.h>

#include "host/FcgiPool.h"

namespace {

using namespace Fcgi;

TEST(FcgiPool, TheLastProcessStartedThatWaitsTakesTheNextRequest) {
  TPool pool;
  TWorker& first = pool.AddWorker(100, 1000);
  TWorker& second = pool.AddWorker(101, 1001);
  // A worker without a handle is not counted as waiting, though Find still returns it by its
  // process id.
  TWorker& released = pool.AddWorker(102, kNoHandle);
  TSlot& slot = pool.AddSlot(10, Clock::time_point{});
  EXPECT_EQ(pool.Waiting(), &second);
  EXPECT_EQ(pool.WaitingCount(), 2u);

  // Assign writes the process id and request number into the slot and takes the worker out of the
  // waiting ones, so the older worker 100 is next.
  TPool::Assign(second, slot, 7);
  EXPECT_EQ(slot.Child, 101);
  EXPECT_EQ(slot.Number, 7u);
  EXPECT_EQ(pool.Waiting(), &first);
  EXPECT_EQ(pool.WaitingCount(), 1u);
  EXPECT_EQ(pool.Find(102), &released);
  EXPECT_EQ(pool.Find(103), nullptr);

  // Unassign has to clear this flag with Child, or the slot's next request would start out marked
  // as aborted.
  slot.AbortSignalled = true;
  EXPECT_EQ(&TPool::Unassign(second), &slot);
  EXPECT_EQ(slot.Child, kNoProcess);
  EXPECT_FALSE(slot.AbortSignalled);
  EXPECT_EQ(pool.WaitingCount(), 2u);
}

TEST(FcgiPool, NumbersAreNeverZeroAndFitASignal) {
  TPool pool;
  EXPECT_EQ(pool.NextNumber(), 1u);
  EXPECT_EQ(pool.NextNumber(), 2u);
  // 0x7ffffffe still steps to 0x7fffffff, the largest positive 32-bit int; the next step wraps to
  // 1, skipping 0.
  pool.LastNumber = 0x7ffffffe;
  EXPECT_EQ(pool.NextNumber(), 0x7fffffffu);
  EXPECT_EQ(pool.NextNumber(), 1u);
}

TEST(FcgiPool, ASlotGoesOnceItsConnectionIsClosedAndItsProcessEnded) {
  TPool pool;
  TSlot& open = pool.AddSlot(10, Clock::time_point{});
  TSlot& running = pool.AddSlot(kNoHandle, Clock::time_point{});
  running.Child = 100;
  // Neither a connection nor a process holds this slot, so Sweep removes it alone of the three.
  pool.AddSlot(kNoHandle, Clock::time_point{});
  pool.AddWorker(100, 1000);
  pool.AddWorker(kNoProcess, kNoHandle);
  pool.Sweep();
  ASSERT_EQ(pool.Slots.size(), 2u);
  EXPECT_EQ(&pool.Slots.front(), &open);
  EXPECT_EQ(&pool.Slots.back(), &running);
  ASSERT_EQ(pool.Workers.size(), 1u);
  EXPECT_EQ(pool.Workers.front().Id, 100);
  EXPECT_FALSE(pool.Empty());
}

}  // namespace
