#include "sockets/IdAntiFreeze.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "rtl/Application.h"

namespace {

class AntiFreezeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TIdAntiFreeze::Instance(), nullptr);
    Application::ProcessMessages();
  }
  void TearDown() override { Application::ProcessMessages(); }

  // Posts `n` messages that count how often they ran.
  void Post(int n) {
    for (int i = 0; i < n; ++i) Application::PostMessage([this] { ++ran_; });
  }

  int ran_ = 0;
};

TEST_F(AntiFreezeTest, DefaultsAndWaitSlice) {
  EXPECT_EQ(TIdAntiFreeze::WaitSlice(), 0);  // nothing registered: waits are not cut
  TIdAntiFreeze hook;
  EXPECT_TRUE(hook.Active);
  EXPECT_TRUE(hook.ApplicationHasPriority);
  EXPECT_EQ(hook.IdleTimeOut, 250);
  EXPECT_TRUE(hook.OnlyWhenIdle);
  EXPECT_EQ(TIdAntiFreeze::Instance(), &hook);
  EXPECT_EQ(TIdAntiFreeze::WaitSlice(), 250);
  hook.IdleTimeOut = 40;
  EXPECT_EQ(TIdAntiFreeze::WaitSlice(), 40);
  hook.Active = false;
  EXPECT_EQ(TIdAntiFreeze::WaitSlice(), 0);
}

TEST_F(AntiFreezeTest, ATurnPumpsOnlyWhenTheRulesAllowIt) {
  struct Case {
    bool only_when_idle, active, caller_is_idle, force, pumps;
  };
  const Case cases[] = {
      {true, true, false, false, false},  // a busy caller, not forced
      {true, true, true, false, true},    {true, true, false, true, true},
      {true, true, true, true, true},     {false, true, false, false, true},
      {true, false, true, true, false},   {false, false, false, false, false},
      {false, false, true, false, false},
  };
  TIdAntiFreeze hook;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "OnlyWhenIdle " << c.only_when_idle << " Active " << c.active
                                    << " idle " << c.caller_is_idle << " force " << c.force);
    hook.OnlyWhenIdle = c.only_when_idle;
    hook.Active = c.active;
    ran_ = 0;
    Post(1);
    const int pumps = TIdAntiFreeze::PumpCount();
    TIdAntiFreeze::DoProcess(c.caller_is_idle, c.force);
    EXPECT_EQ(ran_, c.pumps ? 1 : 0);
    EXPECT_EQ(TIdAntiFreeze::PumpCount() - pumps, c.pumps ? 1 : 0);
    Application::ProcessMessages();
  }
}

TEST_F(AntiFreezeTest, PriorityRunsEverythingPendingOtherwiseOneMessage) {
  TIdAntiFreeze hook;
  // A message posted while the queue is being pumped also runs when the application has priority.
  Application::PostMessage([this] {
    ++ran_;
    Post(1);
  });
  Post(2);
  TIdAntiFreeze::DoProcess(true);
  EXPECT_EQ(ran_, 4);
  EXPECT_FALSE(Application::HasPendingMessages());

  hook.ApplicationHasPriority = false;
  ran_ = 0;
  Post(3);
  TIdAntiFreeze::DoProcess(true);
  EXPECT_EQ(ran_, 1);
  TIdAntiFreeze::DoProcess(true);
  EXPECT_EQ(ran_, 2);
}

TEST_F(AntiFreezeTest, TheLastOneCreatedIsRegisteredUntilItGoes) {
  Post(1);
  TIdAntiFreeze::DoProcess(true, true);  // nothing registered
  EXPECT_EQ(ran_, 0);

  auto first = std::make_unique<TIdAntiFreeze>();
  auto second = std::make_unique<TIdAntiFreeze>();
  EXPECT_EQ(TIdAntiFreeze::Instance(), second.get());
  first->Active = false;  // only the registered one's settings count
  TIdAntiFreeze::DoProcess(true);
  EXPECT_EQ(ran_, 1);

  second.reset();  // the registration goes with it, even though another one lives
  EXPECT_EQ(TIdAntiFreeze::Instance(), nullptr);
  first->Active = true;
  Post(1);
  TIdAntiFreeze::DoProcess(true, true);
  EXPECT_EQ(ran_, 1);
  first.reset();
  EXPECT_EQ(TIdAntiFreeze::Instance(), nullptr);

  // Releasing one that is not registered leaves the registration alone.
  auto third = std::make_unique<TIdAntiFreeze>();
  auto fourth = std::make_unique<TIdAntiFreeze>();
  third.reset();
  EXPECT_EQ(TIdAntiFreeze::Instance(), fourth.get());
}

TEST_F(AntiFreezeTest, OnlyTheMainThreadPumps) {
  TIdAntiFreeze hook;
  hook.OnlyWhenIdle = false;
  std::thread::id ran_on;
  Application::PostMessage([&] { ran_on = std::this_thread::get_id(); });
  const int pumps = TIdAntiFreeze::PumpCount();
  std::thread([] { TIdAntiFreeze::DoProcess(true, true); }).join();
  EXPECT_EQ(TIdAntiFreeze::PumpCount(), pumps);
  EXPECT_TRUE(Application::HasPendingMessages());

  // Work posted from another thread runs on the main thread at its next turn.
  std::thread([this] { Post(1); }).join();
  TIdAntiFreeze::DoProcess(false);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(ran_, 1);
}

}  // namespace
