/*
 * Tests how TIdComponent reports work progress, status texts and the number of live components.
 * The WorkLogTest fixture turns each work event into a line of text, so a test drives spans with
 * OpenWorkSpan, ReportWork and CloseWorkSpan and then compares the whole log, which checks order
 * as well as content. WorkRecord is read beside it for state that the events do not show. The
 * remaining tests use plain components without the fixture.
 */
#include "support/IdComponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Any mode other than wmRead is logged as "write".
const char* ModeName(TWorkMode mode) {
  return mode == wmRead ? "read" : "write";
}

// A component whose work and status events write to a log.
class WorkLogTest : public testing::Test {
 protected:
  // The handlers capture the fixture, which also owns c_, so they stay valid as long as the
  // component does. Each one checks that the sender is the component itself.
  void SetUp() override {
    c_.OnWorkBegin = [this](TComponent* sender, TWorkMode mode, int64_t max) {
      EXPECT_EQ(sender, &c_);
      log_.push_back(std::string("begin ") + ModeName(mode) + " " + std::to_string(max));
    };
    // `count` is the running total of the span, not the size of the latest step.
    c_.OnWork = [this](TComponent* sender, TWorkMode mode, int64_t count) {
      EXPECT_EQ(sender, &c_);
      log_.push_back(std::string("work ") + ModeName(mode) + " " + std::to_string(count));
    };
    c_.OnWorkEnd = [this](TComponent* sender, TWorkMode mode) {
      EXPECT_EQ(sender, &c_);
      // The span still counts as open while its end is reported.
      log_.push_back(std::string("end ") + ModeName(mode) + " level " +
                     std::to_string(c_.WorkRecord(mode).Level));
    };
  }

  using Log = std::vector<std::string>;
  TIdComponent c_;
  Log log_;
};

TEST_F(WorkLogTest, ReportsOutsideASpanAreDropped) {
  c_.ReportWork(wmRead, 10);
  EXPECT_EQ(log_, Log());
  // The dropped report must not be counted either, or a later span could start from a wrong total.
  EXPECT_EQ(c_.WorkRecord(wmRead).Count, 0);
}

TEST_F(WorkLogTest, ASpanReportsBeginAccumulatedProgressAndEnd) {
  c_.OpenWorkSpan(wmRead, 100);
  c_.ReportWork(wmRead, 10);
  c_.ReportWork(wmRead, 20);
  // The record holds the sum 10 + 20, while the maximum stays as given to OpenWorkSpan.
  EXPECT_EQ(c_.WorkRecord(wmRead).Count, 30);
  EXPECT_EQ(c_.WorkRecord(wmRead).CountMax, 100);
  c_.CloseWorkSpan(wmRead);
  c_.ReportWork(wmRead, 5);  // after the close: dropped
  EXPECT_EQ(log_, Log({"begin read 100", "work read 10", "work read 30", "end read level 1"}));
  EXPECT_EQ(c_.WorkRecord(wmRead).Level, 0);

  // A new span starts counting from zero.
  log_.clear();
  c_.OpenWorkSpan(wmRead, 0);
  c_.ReportWork(wmRead, 1);
  c_.CloseWorkSpan(wmRead);
  EXPECT_EQ(log_, Log({"begin read 0", "work read 1", "end read level 1"}));
}

TEST_F(WorkLogTest, NestedSpansReportOnlyTheOutermostBeginAndEnd) {
  c_.OpenWorkSpan(wmWrite, 7);
  // The inner open raises the level to 2 but sends no event, and its maximum of 9 does not replace
  // the 7.
  c_.OpenWorkSpan(wmWrite, 9);
  c_.ReportWork(wmWrite, 5);
  c_.CloseWorkSpan(wmWrite);
  // The inner close only lowers the level, so the next report still counts: 5 + 2 = 7.
  EXPECT_EQ(c_.WorkRecord(wmWrite).Level, 1);
  c_.ReportWork(wmWrite, 2);
  c_.CloseWorkSpan(wmWrite);
  EXPECT_EQ(log_, Log({"begin write 7", "work write 5", "work write 7", "end write level 1"}));
  EXPECT_EQ(c_.WorkRecord(wmWrite).CountMax, 7);
}

TEST_F(WorkLogTest, ReceiveAndSendSpansAreIndependent) {
  c_.OpenWorkSpan(wmRead, 100);
  c_.OpenWorkSpan(wmWrite, 50);
  c_.ReportWork(wmRead, 10);
  c_.ReportWork(wmWrite, 3);
  c_.ReportWork(wmRead, 1);
  c_.CloseWorkSpan(wmWrite);
  // The write span is already closed, so this is dropped and its count stays at 3. The read span
  // is still open and goes on to 10 + 1 + 4 = 15.
  c_.ReportWork(wmWrite, 2);
  c_.ReportWork(wmRead, 4);
  c_.CloseWorkSpan(wmRead);
  EXPECT_EQ(log_, Log({"begin read 100", "begin write 50", "work read 10", "work write 3",
                       "work read 11", "end write level 1", "work read 15", "end read level 1"}));
  EXPECT_EQ(c_.WorkRecord(wmRead).Count, 15);
  EXPECT_EQ(c_.WorkRecord(wmWrite).Count, 3);
}

TEST_F(WorkLogTest, CountsPassTwoGigabytes) {
  c_.OpenWorkSpan(wmRead, 5000000000);
  c_.ReportWork(wmRead, 2000000000);
  // Each step fits in a signed 32-bit integer, but the total of 4000000000 does not, and the final
  // 5000000000 exceeds an unsigned one too.
  c_.ReportWork(wmRead, 2000000000);
  c_.ReportWork(wmRead, 1000000000);
  c_.CloseWorkSpan(wmRead);
  EXPECT_EQ(log_, Log({"begin read 5000000000", "work read 2000000000", "work read 4000000000",
                       "work read 5000000000", "end read level 1"}));
}

TEST_F(WorkLogTest, AnExceptionFromAHandlerPassesOutAndTheCloseStillEndsTheSpan) {
  // Replaces only OnWork; the begin and end handlers from SetUp keep logging.
  c_.OnWork = [](TComponent*, TWorkMode, int64_t) { throw std::runtime_error("output failed"); };
  c_.OpenWorkSpan(wmRead, 0);
  try {
    c_.ReportWork(wmRead, 8);
    ADD_FAILURE() << "the handler's exception was swallowed";
  } catch (const std::runtime_error&) {
  }
  c_.CloseWorkSpan(wmRead);  // the caller's guaranteed close
  // The 8 is counted although the handler threw, so the total is updated before the event is sent.
  EXPECT_EQ(c_.WorkRecord(wmRead).Count, 8);
  EXPECT_EQ(c_.WorkRecord(wmRead).Level, 0);
  EXPECT_EQ(log_, Log({"begin read 0", "end read level 1"}));
}

// Counting and levels must work without handlers, as a component need not have any set.
TEST(IdComponentTest, UnsetWorkEventsStillCount) {
  TIdComponent c;
  c.OpenWorkSpan(wmRead, 3);
  c.ReportWork(wmRead, 2);
  EXPECT_EQ(c.WorkRecord(wmRead).Count, 2);
  c.CloseWorkSpan(wmRead);
  EXPECT_EQ(c.WorkRecord(wmRead).Level, 0);
}

TEST(IdComponentTest, StatusTextsAreFormattedWithTheArgument) {
  struct Case {
    TIdStatus status;
    std::string argument, text;
  };
  // The argument fills the placeholder of the status text where there is one; stConnected and
  // stNotConnected have none and ignore it.
  const Case cases[] = {
      {stResolving, "example.test", "Resolving hostname example.test."},
      {stConnecting, "127.0.0.1", "Connecting to 127.0.0.1."},
      {stConnected, "127.0.0.1", "Connected."},
      {stDisconnecting, "10.1.2.3", "Disconnecting from 10.1.2.3."},
      {stNotConnected, "", "Not connected."},
      {stText, "Chunk Started", "Chunk Started"},
      {stText, "100% %s %d", "100% %s %d"},  // the argument is not formatted again
      {stConnecting, "", "Connecting to ."},
  };
  TIdComponent c;
  c.ReportStatus(stConnected, "nobody listens");  // unset: nothing happens
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.text);
    std::vector<std::string> seen;
    // Set anew for each case because it refers to `seen` and `entry`, which last for one pass
    // only.
    c.OnStatus = [&](TComponent* sender, TIdStatus status, const std::string& text) {
      EXPECT_EQ(sender, &c);
      EXPECT_EQ(status, entry.status);
      seen.push_back(text);
    };
    c.ReportStatus(entry.status, entry.argument);
    // Comparing the whole vector also proves that exactly one event was sent.
    EXPECT_EQ(seen, std::vector<std::string>({entry.text}));
  }
}

TEST(IdComponentTest, LiveCountFollowsEveryComponentAndTheirOwners) {
  // The count is shared by the whole process, so a component left over from another test would
  // falsify the numbers below. ASSERT ends the test at once in that case.
  ASSERT_EQ(TIdComponent::LiveCount(), 0);

  auto first = std::make_unique<TIdComponent>();
  auto second = std::make_unique<TIdComponent>();
  EXPECT_EQ(TIdComponent::LiveCount(), 2);

  first.reset();
  EXPECT_EQ(TIdComponent::LiveCount(), 1);
  second.reset();
  EXPECT_EQ(TIdComponent::LiveCount(), 0);

  // Owned components go with their owner.
  auto* owner = new TIdComponent();
  // No pointer is kept because the owner deletes it: the count goes from 3 to 0 with a single
  // delete.
  new TIdComponent(owner);
  new TIdComponent(owner);
  EXPECT_EQ(TIdComponent::LiveCount(), 3);
  delete owner;
  EXPECT_EQ(TIdComponent::LiveCount(), 0);
}

}  // namespace
