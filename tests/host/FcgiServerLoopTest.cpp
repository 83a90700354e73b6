// The FastCGI server's event loop against a platform of the test's own, without sockets or
// processes: which process takes a request, what its answer or its end means for the
// connection, aborts and their grace, input left half sent, and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/FcgiRecord.h"
#include "host/FcgiServerLoop.h"
#include "host/FcgiStatus.h"

namespace {

using namespace Fcgi;
using namespace std::chrono_literals;

constexpr THandle kListener = 3;
// What tells that a new server started by an upgrade serves.
constexpr THandle kSuccessor = 77;

std::string Record(uint8_t type, uint16_t id, const std::string& content) {
  return EncodeHeader(type, id, static_cast<uint16_t>(content.size())) + content;
}

// A request from the client at `remote` (empty: the web server names none).
std::string Request(uint16_t id, bool keep, const std::string& remote = "") {
  std::string begin(8, '\0');
  begin[1] = static_cast<char>(kResponder);
  begin[2] = static_cast<char>(keep ? kKeepConn : 0);
  std::string params;
  AppendNameValue(params, "QUERY_STRING", "http://h/f");
  if (!remote.empty()) AppendNameValue(params, "REMOTE_ADDR", remote);
  // As every web server sends it: the parameters, then FCGI_STDIN ended (empty for a GET).
  return Record(kBeginRequest, id, begin) + Record(kParams, id, params) + Record(kParams, id, "") +
         Record(kStdin, id, "");
}

std::string Ended(uint16_t id, uint32_t status) {
  return EncodeEndRequest(id, status, kRequestComplete);
}

// What the server answers a request it refuses itself, with the test's refusal text.
std::string Refused(uint16_t id, int status, int retry_after) {
  const std::string response =
      "refused " + std::to_string(status) + ", again in " + std::to_string(retry_after);
  return Record(kStdout, id, response) + EncodeHeader(kStdout, id, 0) + Ended(id, 0);
}

TProcessEnd Exited(TProcessId id, uint32_t status) {
  TProcessEnd end;
  end.Id = id;
  end.ExitStatus = status;
  return end;
}

TProcessEnd Signalled(TProcessId id, int signal, bool killed = false) {
  TProcessEnd end;
  end.Id = id;
  end.Signalled = true;
  end.Signal = signal;
  end.Killed = killed;
  return end;
}

// The system as the loop sees it. Processes are numbered from 100; a process's control channel
// is its number plus 900.
class TFakePlatform : public TServerPlatform {
 public:
  Clock::time_point now{};
  // Added at every look at the clock.
  Clock::duration tick{};
  std::deque<THandle> queued;                       // connections waiting at the listener
  bool exhausted = false;                           // ... which the process has no room for
  std::map<THandle, std::string> input;             // sent by the web server, not read yet
  std::set<THandle> hung_up;                        // closed by the web server
  std::map<THandle, std::string> output;            // sent by the server
  std::map<THandle, std::deque<uint32_t>> answers;  // statuses on control channels
  std::set<TProcessId> gone;                        // processes a hand-over fails for
  bool no_process = false;                          // none can be started
  std::function<void()> handing;                    // called at each hand-over
  bool no_successor = false;                        // an upgrade cannot start the program
  std::deque<int> successor_tells;                  // what the new server tells, in turn
  std::vector<TProcessEnd> ends;                    // for the next Reap
  TServerEvents events;                             // for the next Wait
  // Every call that changes something, in order; and the last wait's time-out and handles.
  std::vector<std::string> calls;
  int timeout = -2;
  std::vector<THandle> watched;

  Clock::time_point Now() override { return now += tick; }

  TServerEvents Wait(std::vector<TWatch>& watches, int timeout_ms) override {
    timeout = timeout_ms;
    watched.clear();
    for (TWatch& watch : watches) {
      const THandle h = watch.Handle;
      watched.push_back(h);
      if (h == kListener)
        watch.Readable = !queued.empty() || exhausted;
      else if (h == kSuccessor)
        watch.Readable = !successor_tells.empty();
      else if (h >= 1000)
        watch.Readable = !answers[h].empty();
      else
        watch.Readable = !input[h].empty() || hung_up.count(h) > 0;
      watch.Ready = watch.Readable || watch.Write;
    }
    const TServerEvents happened = events;
    events = {};
    return happened;
  }

  THandle Accept(THandle, bool& no_room) override {
    no_room = exhausted;
    if (exhausted || queued.empty()) return kNoHandle;
    const THandle connection = queued.front();
    queued.pop_front();
    return connection;
  }

  std::ptrdiff_t Receive(THandle connection, char* buffer, size_t size) override {
    std::string& waiting = input[connection];
    if (waiting.empty()) return hung_up.count(connection) > 0 ? 0 : -1;
    const size_t n = std::min(size, waiting.size());
    waiting.copy(buffer, n);
    waiting.erase(0, n);
    return static_cast<std::ptrdiff_t>(n);
  }

  std::ptrdiff_t Send(THandle connection, const char* data, size_t size) override {
    output[connection].append(data, size);
    return static_cast<std::ptrdiff_t>(size);
  }

  void Close(THandle connection) override { Call("close " + std::to_string(connection)); }
  void StopListening(THandle) override { Call("stop listening"); }

  bool StartProcess(TProcessId& id, THandle& control, std::string& error) override {
    if (no_process) {
      error = "fork: no room";
      return false;
    }
    id = next_id_++;
    control = id + 900;
    Call("start " + std::to_string(id));
    return true;
  }

  bool HandOver(TProcessId id, THandle control, THandle connection, const TRequest& request,
                uint32_t number) override {
    if (control != id + 900) ADD_FAILURE() << "process " << id << ", control channel " << control;
    if (gone.count(id) > 0) return false;
    if (handing) handing();
    Call("hand " + std::to_string(id) + " #" + std::to_string(number) + " on " +
         std::to_string(connection) + " (request " + std::to_string(request.Id) + ")");
    return true;
  }

  bool ReadStatus(THandle control, uint32_t& status) override {
    std::deque<uint32_t>& waiting = answers[control];
    if (waiting.empty()) return false;
    status = waiting.front();
    waiting.pop_front();
    return true;
  }

  void Release(THandle control) override { Call("release " + std::to_string(control - 900)); }
  void Kill(TProcessId id) override { Call("kill " + std::to_string(id)); }
  void Abort(TProcessId id, uint32_t number) override {
    Call("abort " + std::to_string(id) + " #" + std::to_string(number));
  }

  std::vector<TProcessEnd> Reap() override {
    std::vector<TProcessEnd> ended;
    ended.swap(ends);
    return ended;
  }

  bool StartSuccessor(THandle listening, THandle& ready, std::string& error) override {
    if (no_successor) {
      error = "execv: No such file or directory";
      return false;
    }
    Call("start the program on " + std::to_string(listening));
    ready = kSuccessor;
    return true;
  }

  int SuccessorReady(THandle) override {
    if (successor_tells.empty()) return -1;
    const int told = successor_tells.front();
    successor_tells.pop_front();
    return told;
  }

  void LeaveListening(THandle listening) override {
    Call("leave listening " + std::to_string(listening));
  }

  // The calls since the last look, joined.
  std::string Calls() {
    std::string joined;
    for (const std::string& call : calls) joined += (joined.empty() ? "" : "; ") + call;
    calls.clear();
    return joined;
  }

 private:
  void Call(const std::string& call) { calls.push_back(call); }
  TProcessId next_id_ = 100;
};

class FcgiServerLoop : public ::testing::Test {
 protected:
  FcgiServerLoop() {
    options.ListenFd = kListener;
    options.Keep = [](std::string_view name) { return name == "QUERY_STRING"; };
    options.Log = [this](const std::string& line) { log.push_back(line); };
    options.Refusal = [](const TRequest& request, int status, int retry_after) {
      if (request.Params.count("QUERY_STRING") == 0) ADD_FAILURE() << "refused without its request";
      return "refused " + std::to_string(status) + ", again in " + std::to_string(retry_after);
    };
  }

  // Turns until nothing is left to read, answer or reap, and returns the calls made.
  std::string Settle() {
    for (int i = 0; i < 5; ++i) loop().Turn();
    return platform.Calls();
  }

  // A connection from the web server that sends `bytes`.
  std::string Connect(THandle connection, const std::string& bytes) {
    platform.queued.push_back(connection);
    platform.input[connection] = bytes;
    return Settle();
  }

  TServerLoop& loop() {
    if (!loop_) loop_ = std::make_unique<TServerLoop>(options, platform);
    return *loop_;
  }

  ServerOptions options;
  TFakePlatform platform;
  std::vector<std::string> log;

 private:
  std::unique_ptr<TServerLoop> loop_;
};

TEST_F(FcgiServerLoop, AWaitingProcessTakesTheNextRequestAndItsStatusEndsIt) {
  EXPECT_EQ(Connect(10, Request(1, false)), "start 100; hand 100 #1 on 10 (request 1)");
  EXPECT_EQ(platform.output[10], "");
  platform.answers[1000] = {7};
  EXPECT_EQ(Settle(), "close 10");
  EXPECT_EQ(platform.output[10], Ended(1, 7));
  // The same process takes the next request, on a connection that is kept.
  EXPECT_EQ(Connect(11, Request(2, true)), "hand 100 #2 on 11 (request 2)");
  platform.answers[1000] = {0};
  EXPECT_EQ(Settle(), "");
  EXPECT_EQ(platform.output[11], Ended(2, 0));
  EXPECT_EQ(loop().Pool().Slots.size(), 1u);
  EXPECT_TRUE(log.empty());
}

TEST_F(FcgiServerLoop, NoMoreProcessesWaitThanAsked) {
  options.IdleProcesses = 1;
  platform.queued = {10, 11};
  platform.input[10] = Request(1, true);
  platform.input[11] = Request(1, true);
  EXPECT_EQ(Settle(),
            "start 100; hand 100 #1 on 10 (request 1); start 101; hand 101 #2 on 11 "
            "(request 1)");
  platform.answers[1000] = {0};
  platform.answers[1001] = {0};
  EXPECT_EQ(Settle(), "release 101");
  // The released process ends and leaves the pool.
  platform.ends = {Exited(101, 0)};
  platform.events.ProcessEnded = true;
  EXPECT_EQ(Settle(), "");
  ASSERT_EQ(loop().Pool().Workers.size(), 1u);
  EXPECT_EQ(loop().Pool().Workers.front().Id, 100);
  EXPECT_TRUE(log.empty());
}

TEST_F(FcgiServerLoop, AnAbortedRequestsProcessGetsAGraceAndIsThenKilled) {
  Connect(10, Request(1, true));
  platform.input[10] = Record(kAbortRequest, 1, "");
  EXPECT_EQ(Settle(), "abort 100 #1");
  // The loop waits no longer than the grace.
  EXPECT_EQ(platform.timeout, 1000);
  platform.now += kAbortGrace - 1ms;
  EXPECT_EQ(Settle(), "");
  EXPECT_EQ(platform.timeout, 1);
  platform.now += 1ms;
  EXPECT_EQ(Settle(), "kill 100");
  // Killed, it may have left half a record: the connection goes, and the process is not
  // taken again; a kill of the server's own is no crash.
  platform.ends = {Signalled(100, 9, true)};
  platform.events.ProcessEnded = true;
  EXPECT_EQ(Settle(), "close 10; release 100");
  EXPECT_EQ(platform.output[10], "");
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(loop().Pool().Empty());
}

TEST_F(FcgiServerLoop, ADeadlinePassedWhileATurnRanIsNoWaitWithoutEnd) {
  Connect(10, Request(1, true));
  platform.input[10] = Record(kAbortRequest, 1, "");
  EXPECT_EQ(Settle(), "abort 100 #1");
  // Not yet due at the turn's first look at the clock, past by a millisecond at its second: the
  // wait must not be one without a limit, or the kill waits for the next event.
  platform.now += kAbortGrace - 3ms;
  platform.tick = 2ms;
  loop().Turn();
  EXPECT_EQ(platform.timeout, 0);
  EXPECT_EQ(platform.Calls(), "");
  loop().Turn();
  EXPECT_EQ(platform.Calls(), "kill 100");
}

TEST_F(FcgiServerLoop, AnAbortedRequestThatEndsWithinItsGraceKeepsItsConnection) {
  Connect(10, Request(1, true));
  platform.input[10] = Record(kAbortRequest, 1, "");
  EXPECT_EQ(Settle(), "abort 100 #1");
  platform.ends = {Exited(100, 1)};
  platform.events.ProcessEnded = true;
  EXPECT_EQ(Settle(), "release 100");
  EXPECT_EQ(platform.output[10], Ended(1, 1));
  // The next request on it gets a new process, numbered anew.
  platform.input[10] = Request(2, true);
  EXPECT_EQ(Settle(), "start 101; hand 101 #2 on 10 (request 2)");
  platform.now += 1h;
  EXPECT_EQ(Settle(), "");
}

TEST_F(FcgiServerLoop, AConnectionThatGoesOrCrashesTakesOnlyItsOwnProcess) {
  Connect(10, Request(1, false));
  Connect(11, Request(1, false));
  Connect(12, Request(1, false));
  EXPECT_EQ(loop().Pool().Workers.size(), 3u);
  // The web server closes connection 10: its process is told at once, as of an abort (it may
  // be writing its access log line), and killed if it has not ended within the grace.
  platform.hung_up.insert(10);
  EXPECT_EQ(Settle(), "abort 100 #1; close 10");
  EXPECT_EQ(platform.timeout, 1000);
  // 101 crashes; 100 ends as told.
  platform.ends = {Exited(100, 1), Signalled(101, 6)};
  platform.events.ProcessEnded = true;
  EXPECT_EQ(Settle(), "release 100; close 11; release 101");
  EXPECT_EQ(log, std::vector<std::string>{"request process ended by signal 6"});
  EXPECT_EQ(platform.output[11], "");
  // 102 answered and ended before its answer was read: the answer counts.
  platform.answers[1002] = {3};
  platform.ends = {Exited(102, 0)};
  platform.events.ProcessEnded = true;
  EXPECT_EQ(Settle(), "release 102; close 12");
  EXPECT_EQ(platform.output[12], Ended(1, 3));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(loop().Pool().Empty());
}

TEST_F(FcgiServerLoop, AWaitingProcessThatCrashesIsLoggedOneKilledIsNot) {
  Connect(10, Request(1, false));
  Connect(11, Request(1, false));
  platform.answers[1000] = {0};
  platform.answers[1001] = {0};
  EXPECT_EQ(Settle(), "close 10; close 11");
  platform.ends = {Signalled(100, 11), Signalled(101, 9, true)};
  platform.events.ProcessEnded = true;
  EXPECT_EQ(Settle(), "release 100; release 101");
  EXPECT_EQ(log, std::vector<std::string>{"request process ended by signal 11"});
}

TEST_F(FcgiServerLoop, InputLeftHalfSentIsGivenUpAfterItsTime) {
  options.IncompleteInputTimeoutMs = 60000;
  EXPECT_EQ(Connect(10, Request(1, false).substr(0, 5)), "");
  EXPECT_EQ(platform.timeout, 60000);
  platform.now += 59s;
  EXPECT_EQ(Settle(), "");
  platform.now += 1s;
  EXPECT_EQ(Settle(), "close 10");
  // A connection that sent nothing is no half-sent input: it may wait.
  EXPECT_EQ(Connect(11, ""), "");
  EXPECT_EQ(platform.timeout, -1);
}

TEST_F(FcgiServerLoop, AProcessThatHasGoneIsReplacedOnceThenTheRequestEnds) {
  platform.gone = {100};
  EXPECT_EQ(Connect(10, Request(1, false)),
            "start 100; kill 100; release 100; start 101; hand 101 #2 on 10 (request 1)");
  platform.answers[1001] = {0};
  Settle();
  // The waiting process has gone, and so has the one started in its place.
  platform.gone = {101, 102};
  EXPECT_EQ(Connect(11, Request(4, false)),
            "kill 101; release 101; start 102; kill 102; release 102; close 11");
  EXPECT_EQ(platform.output[11], Ended(4, kAbortedStatus));
  platform.no_process = true;
  EXPECT_EQ(Connect(12, Request(5, false)), "close 12");
  EXPECT_EQ(platform.output[12], Ended(5, kAbortedStatus));
  EXPECT_EQ(log, std::vector<std::string>{"fork: no room"});
}

TEST_F(FcgiServerLoop, AcceptingPausesWhenOutOfRoomAndAtTheConnectionLimit) {
  options.MaxConns = 1;
  platform.exhausted = true;
  platform.queued = {10};
  Settle();
  // The listener is left alone for a moment.
  EXPECT_EQ(platform.watched, std::vector<THandle>{});
  EXPECT_EQ(platform.timeout, 100);
  platform.exhausted = false;
  platform.now += kAcceptPause;
  Settle();
  // One connection is all it takes: the listener is not watched while it is open.
  EXPECT_EQ(platform.watched, std::vector<THandle>{10});
  EXPECT_EQ(loop().Pool().Slots.size(), 1u);
  platform.hung_up.insert(10);
  platform.queued = {11};
  Settle();
  EXPECT_EQ(platform.watched, std::vector<THandle>{11});
}

TEST_F(FcgiServerLoop, StoppingEndsWhatWaitsAndLetsTheRequestsUnderWayEnd) {
  Connect(10, Request(1, true));
  Connect(12, Request(1, false));
  platform.answers[1000] = {0};
  Connect(11, "");
  platform.events.Stop = true;
  // The listener goes, the waiting process is released, the idle connections are closed; the
  // request under way goes on.
  EXPECT_TRUE(loop().Turn());
  EXPECT_EQ(platform.Calls(), "stop listening; release 100; close 10; close 11");
  platform.answers[1001] = {0};
  EXPECT_EQ(Settle(), "release 101; close 12");
  EXPECT_EQ(platform.output[12], Ended(1, 0));
  platform.ends = {Exited(100, 0), Exited(101, 0)};
  platform.events.ProcessEnded = true;
  EXPECT_TRUE(loop().Turn());
  EXPECT_FALSE(loop().Turn());
}

TEST_F(FcgiServerLoop, BeyondTheProcessCapARequestWaitsForAFreeOneThenGetsThe503) {
  options.MaxProcesses = 2;
  options.QueueTimeMs = 10000;
  const std::string cap_line = "reached TARNWICK_MAX_PROCESSES (2); consider raising it";
  EXPECT_EQ(Connect(10, Request(1, true)), "start 100; hand 100 #1 on 10 (request 1)");
  EXPECT_EQ(Connect(11, Request(1, true)), "start 101; hand 101 #2 on 11 (request 1)");
  // Two work: the next two wait, their connections open, and the loop wakes for the first's time.
  EXPECT_EQ(Connect(12, Request(1, true)), "");
  EXPECT_EQ(log, std::vector<std::string>{cap_line});
  EXPECT_EQ(platform.timeout, 10000);
  platform.now += 4s;
  EXPECT_EQ(Connect(13, Request(1, true)), "");
  EXPECT_EQ(loop().WaitingRequests(), 2u);
  EXPECT_EQ(loop().WorkingProcesses(), 2u);
  // One line a minute however often the cap is met.
  EXPECT_EQ(log.size(), 1u);
  // 100 answers: it takes the request that waited longest; a process started anew would pass
  // the cap.
  platform.answers[1000] = {0};
  EXPECT_EQ(Settle(), "hand 100 #3 on 12 (request 1)");
  EXPECT_EQ(platform.output[10], Ended(1, 0));
  EXPECT_EQ(platform.output[12], "");
  EXPECT_EQ(platform.timeout, 10000);
  // 13 waited its ten seconds: the 503, which tells it to come back after the queue time.
  platform.now += 10s;
  EXPECT_EQ(Settle(), "");
  EXPECT_EQ(platform.output[13], Refused(1, 503, 10));
  EXPECT_EQ(loop().WaitingRequests(), 0u);
  // A minute after the first line, the cap met again is worth another. The connection was kept:
  // its next request waits as well.
  platform.now += 50s;
  platform.input[13] = Request(2, true);
  EXPECT_EQ(Settle(), "");
  EXPECT_EQ(Connect(14, Request(1, false)), "");
  EXPECT_EQ(log, (std::vector<std::string>{cap_line, cap_line}));
  const TLoadCounts& counts = loop().Counts();
  EXPECT_EQ(counts.CapReached, 4u);
  EXPECT_EQ(counts.QueueTimeouts, 1u);
  EXPECT_EQ(counts.ClientRefusals, 0u);
  // A process that crashes frees its place as well.
  platform.ends = {Signalled(101, 11)};
  platform.events.ProcessEnded = true;
  EXPECT_EQ(Settle(), "close 11; release 101; start 102; hand 102 #4 on 13 (request 2)");
  EXPECT_EQ(loop().WaitingRequests(), 1u);
}

TEST_F(FcgiServerLoop, AWaitingRequestWhoseWebServerLeavesOrAbortsIsDropped) {
  options.MaxProcesses = 1;
  Connect(10, Request(1, true));
  Connect(11, Request(1, true));
  Connect(12, Request(3, true));
  EXPECT_EQ(loop().WaitingRequests(), 2u);
  // 11's web server closes the connection; 12's aborts the request, which ends as aborted and
  // keeps its connection. Nothing is killed: nothing ran for them.
  platform.hung_up.insert(11);
  platform.input[12] = Record(kAbortRequest, 3, "");
  EXPECT_EQ(Settle(), "close 11");
  EXPECT_EQ(platform.output[12], Ended(3, kAbortedStatus));
  EXPECT_EQ(loop().WaitingRequests(), 0u);
  // The free process finds nobody waiting, and later nobody gets a 503.
  platform.answers[1000] = {0};
  EXPECT_EQ(Settle(), "");
  platform.now += 1h;
  EXPECT_EQ(Settle(), "");
  EXPECT_EQ(platform.output[11], "");
  EXPECT_EQ(platform.output[12], Ended(3, kAbortedStatus));
  // The connection that aborted sends its next request, which runs.
  platform.input[12] = Request(4, true);
  EXPECT_EQ(Settle(), "hand 100 #2 on 12 (request 4)");
}

TEST_F(FcgiServerLoop, AClientBeyondItsRequestsAtOnceGets429AndNothingRuns) {
  options.MaxPerClient = 2;
  options.QueueTimeMs = 5000;
  const std::string client = "2001:db8:7:8::1";
  EXPECT_EQ(Connect(10, Request(1, true, client)), "start 100; hand 100 #1 on 10 (request 1)");
  EXPECT_EQ(Connect(11, Request(1, true, "2001:db8:7:8:abcd::2")),
            "start 101; hand 101 #2 on 11 (request 1)");
  // The third from the same /64 is refused at once; another network and a request without an
  // address still run.
  EXPECT_EQ(Connect(12, Request(1, true, "2001:db8:7:8::3")), "");
  EXPECT_EQ(platform.output[12], Refused(1, 429, 5));
  EXPECT_EQ(Connect(13, Request(1, true, "2001:db8:7:9::1")),
            "start 102; hand 102 #3 on 13 (request 1)");
  EXPECT_EQ(Connect(14, Request(1, true)), "start 103; hand 103 #4 on 14 (request 1)");
  EXPECT_EQ(loop().Counts().ClientRefusals, 1u);
  // Once one of its requests has ended, the client's next runs.
  platform.answers[1000] = {0};
  Settle();
  platform.input[12] = Request(2, true, client);
  EXPECT_EQ(Settle(), "hand 100 #5 on 12 (request 2)");
  EXPECT_TRUE(log.empty());
}

TEST_F(FcgiServerLoop, AWaitingRequestCountsForItsClient) {
  options.MaxProcesses = 1;
  options.MaxPerClient = 1;
  Connect(10, Request(1, true, "192.0.2.1"));
  EXPECT_EQ(Connect(11, Request(1, true, "192.0.2.2")), "");
  EXPECT_EQ(loop().WaitingRequests(), 1u);
  EXPECT_EQ(Connect(12, Request(1, true, "::ffff:192.0.2.2")), "");
  EXPECT_EQ(platform.output[12], Refused(1, 429, 10));
  EXPECT_EQ(loop().WaitingRequests(), 1u);
}

// What the status page shows of the server, as the loop sets it in the shared block: the load as
// it stands (a request handed over already sees itself at work), and counts that only grow,
// among them the answers the server gives itself.
TEST_F(FcgiServerLoop, TheStatusBlockShowsTheLoadAsItStands) {
  const auto counters = std::make_unique<TServerCounters>();
  options.Counters = counters.get();
  options.MaxProcesses = 2;
  options.MaxPerClient = 2;
  options.QueueTimeMs = 10000;
  std::vector<uint64_t> seen;
  platform.handing = [&] { seen.push_back(counters->Working); };
  const auto load = [&] {
    const TServerCounters& c = *counters;
    return std::vector<uint64_t>{
        c.Accepted,          c.Working, c.IdleProcesses, c.Processes,      c.MostWorking,
        c.CapReached,        c.Queued,  c.QueueTimeouts, c.ClientRefusals, c.Answers[429 - 100],
        c.Answers[503 - 100]};
  };
  // Accepted, working, processes waiting, processes, most at once, cap reached, requests waiting,
  // queue timeouts, per-client refusals, 429s and 503s.
  using Load = std::vector<uint64_t>;
  Connect(10, Request(1, true, "192.0.2.1"));
  EXPECT_EQ(load(), (Load{1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
  Connect(11, Request(1, true, "192.0.2.1"));
  EXPECT_EQ(load(), (Load{2, 2, 0, 2, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
  Connect(12, Request(1, true, "192.0.2.1"));
  EXPECT_EQ(load(), (Load{3, 2, 0, 2, 2, 0, 0, 0, 1, 1, 0}));
  Connect(13, Request(1, true, "192.0.2.2"));
  EXPECT_EQ(load(), (Load{4, 2, 0, 2, 2, 1, 1, 0, 1, 1, 0}));
  platform.now += 10s;
  Settle();
  EXPECT_EQ(load(), (Load{4, 2, 0, 2, 2, 1, 0, 1, 1, 1, 1}));
  // One process answers and waits; the most at once stays.
  platform.answers[1000] = {0};
  Settle();
  EXPECT_EQ(load(), (Load{4, 1, 1, 2, 2, 1, 0, 1, 1, 1, 1}));
  // It ends (the settings were read anew): gone from the processes.
  platform.ends = {Exited(100, 0)};
  platform.events.ProcessEnded = true;
  Settle();
  EXPECT_EQ(load(), (Load{4, 1, 0, 1, 2, 1, 0, 1, 1, 1, 1}));
}

// SIGUSR2: the program started anew gets the listening socket. Until it tells that it serves,
// this server accepts as before; then it stops accepting and leaves the socket (and a unix
// socket's file) to it, its requests end on their connections, and it ends. One that cannot be
// started or ends first leaves this server serving; a second SIGUSR2 meanwhile is one too many.
TEST_F(FcgiServerLoop, AnUpgradeHandsTheSocketOverOnceTheNewServerServes) {
  EXPECT_EQ(Connect(10, Request(1, true)), "start 100; hand 100 #1 on 10 (request 1)");
  platform.no_successor = true;
  platform.events.Upgrade = true;
  EXPECT_EQ(Settle(), "");
  platform.no_successor = false;
  platform.events.Upgrade = true;
  EXPECT_EQ(Settle(), "start the program on 3");
  platform.successor_tells = {0};
  EXPECT_EQ(Settle(), "");
  platform.events.Upgrade = true;
  EXPECT_EQ(Settle(), "start the program on 3");
  platform.events.Upgrade = true;
  EXPECT_EQ(Settle(), "");
  EXPECT_EQ(log, (std::vector<std::string>{
                     "SIGUSR2: the program cannot be started anew (execv: No such file or "
                     "directory); serving on",
                     "SIGUSR2: the new server ended before it served; serving on",
                     "SIGUSR2: ignored: a new server is starting already"}));
  EXPECT_EQ(Connect(11, Request(1, true)), "start 101; hand 101 #2 on 11 (request 1)");
  platform.answers[1000] = {0};
  EXPECT_EQ(Settle(), "");
  platform.successor_tells = {1};
  EXPECT_EQ(Settle(), "leave listening 3; release 100; close 10");
  EXPECT_EQ(log.back(), "SIGUSR2: the new server serves; this one ends once its requests have");
  // A connection that comes now waits in the socket's queue, for the new server.
  platform.queued.push_back(12);
  EXPECT_EQ(Settle(), "");
  EXPECT_EQ(platform.queued.size(), 1u);
  platform.events.Upgrade = true;
  EXPECT_EQ(Settle(), "");
  EXPECT_EQ(log.back(), "SIGUSR2: ignored: the server is stopping");
  platform.answers[1001] = {0};
  EXPECT_EQ(Settle(), "release 101; close 11");
  EXPECT_EQ(platform.output[11], Ended(1, 0));
  platform.ends = {Exited(100, 0), Exited(101, 0)};
  platform.events.ProcessEnded = true;
  loop().Turn();
  EXPECT_FALSE(loop().Turn());
}

TEST(FcgiServerLoopClients, AnIPv6ClientCountsByItsSlash64) {
  const struct {
    std::string remote;
    std::string key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // not an address the system reads: taken as written
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.remote), c.key) << c.remote;
}

TEST(FcgiServerLoopClients, TheProcessCapStaysWithinTheDescriptorLimit) {
  const struct {
    uint32_t wanted;
    uint64_t limit;
    uint32_t allowed;
  } cases[] = {
      {256, 1048576, 256},
      {256, 1024, 256},
      {65536, 1024, 480},
      {1, 10, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProcessesWithin(c.wanted, c.limit), c.allowed) << c.wanted << " " << c.limit;
}

}  // namespace
