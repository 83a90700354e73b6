// The buffered connection against a scripted loopback peer: lines, counted and until-close reads,
// writes, closing, work and status events, the 7-bit filter and intercepts.
#include "transport/IdTCPConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "sockets/IdSocketHandle.h"
#include "support/IdException.h"
#include "support/ScriptedPeer.h"
#include "support/TestUtil.h"
#include "transport/IdIntercept.h"
#include "transport/IdTCPClient.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Records status, work and disconnect events in order, as short texts.
struct Recorder {
  std::vector<std::string> log;
  std::vector<int64_t> read_counts;  // accumulated read counts of OnWork, in order

  // The handlers capture this recorder by address, so it must stay in place while the connection
  // can still raise events. The tests wire it after the first connect, so the log holds nothing
  // from that connect.
  void Wire(TIdTCPConnection& c) {
    c.OnStatus = [this](TComponent*, TIdStatus, const std::string& text) {
      log.push_back("status " + text);
    };
    c.OnWorkBegin = [this](TComponent*, TWorkMode mode, int64_t max) {
      log.push_back(std::string(mode == wmRead ? "begin r " : "begin w ") + std::to_string(max));
    };
    c.OnWork = [this](TComponent*, TWorkMode mode, int64_t count) {
      log.push_back(std::string(mode == wmRead ? "r " : "w ") + std::to_string(count));
      // Read counts are also kept as numbers so that tests can check the steps between receives
      // without parsing the log.
      if (mode == wmRead) read_counts.push_back(count);
    };
    c.OnWorkEnd = [this](TComponent*, TWorkMode mode) {
      log.push_back(mode == wmRead ? "end r" : "end w");
    };
    c.OnDisconnected = [this](TComponent*) { log.push_back("disconnected"); };
  }
};

// The port comes from the running peer, so the peer has to be constructed first. A client may pass
// through here again after a close; one test connects the same client three times.
void ConnectTo(TIdTCPClient& client, const ScriptedPeer& peer) {
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.OpenConnection();
}

// Copies by Size(), not Position(), so the position a read leaves behind does not matter. After a
// short counted read this includes the tail that was sized but not received.
std::string Contents(TMemoryStream& s) {
  return std::string(s.MemoryPrefix(s.Size()), static_cast<size_t>(s.Size()));
}

struct LineCase {
  const char* name;
  std::vector<std::string> chunks;  // sent one by one with a pause between
  // Handed to ReadLine unchanged. The cases that name no CR LF or <EOF> end a line at LF and drop
  // one CR before it, so "x\r\r\n" gives "x\r".
  std::string terminator;
  std::vector<std::string> lines;
};

// Every case gets its own peer and client, so no queued bytes carry over. In the split <EOF> case
// the second chunk completes the first terminator and leaves "two<EOF" queued, which the third
// chunk turns into the second line.
TEST(IdTCPConnection, ReadLineAcrossReceives) {
  const LineCase cases[] = {
      {"both line ends", {"abc\r\ndef\n"}, "", {"abc", "def"}},
      {"split everywhere", {"ab", "c\r", "\nde", "f", "\n"}, "", {"abc", "def"}},
      {"only one CR stripped", {"x\r\r\n"}, "", {"x\r"}},
      {"explicit CR LF keeps a CR", {"x\r\r\n"}, "\r\n", {"x\r"}},
      {"explicit CR LF ignores a bare LF", {"a\nb\r\n"}, "\r\n", {"a\nb"}},
      {"terminator split across receives", {"one<E", "OF>two<EOF", ">"}, "<EOF>", {"one", "two"}},
      {"empty lines and NUL",
       {"\n\r\n", std::string("a\0b\n", 4)},
       "",
       {"", "", std::string("a\0b", 3)}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&c](ScriptedPeer& p) {
      PeerConnection conn = p.Accept();
      for (const std::string& chunk : c.chunks) {
        conn.Send(chunk);
        // Gives each chunk the chance to arrive as a receive of its own. Without the pause TCP may
        // join the chunks, and the split cases would not test a split.
        Pause(15ms);
      }
      // The peer stays open until the client closes, so the lines must be ended by their
      // terminators and not by a close.
      conn.WaitClosed(5s);
    });
    TIdTCPClient client;
    ConnectTo(client, peer);
    for (const std::string& line : c.lines) {
      EXPECT_EQ(client.ReadLine(c.terminator), line);
      // Tells a real empty line from a read that gave up, since both return an empty string.
      EXPECT_FALSE(client.LineTimedOut());
    }
    // Nothing may stay queued: the terminators have to be consumed together with their lines.
    EXPECT_EQ(client.InputSize(), 0);
    // Closing comes before Finish() because the script is still waiting for this close.
    client.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST(IdTCPConnection, PeerClosingWithBytesQueued) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send("line\nabc");
    conn.Close();
  });
  TIdTCPClient client;
  ConnectTo(client, peer);
  Recorder events;
  events.Wire(client);
  EXPECT_EQ(client.ReadLine(), "line");
  // The close ends the read like a time-out; the queued bytes stay.
  EXPECT_EQ(client.ReadLine(), "");
  // The flag means that no terminator was found, so it covers the close as well as an expired
  // wait.
  EXPECT_TRUE(client.LineTimedOut());
  EXPECT_EQ(client.InputSize(), 3);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.PeerClosed());
  // The whole close runs inside the second ReadLine: a status before it, a status after it, then
  // the event.
  EXPECT_EQ(events.log, (std::vector<std::string>{"status Disconnecting from 127.0.0.1.",
                                                  "status Not connected.", "disconnected"}));
  // The first read to notice the close returned quietly; a further read finds the connection
  // already closed and raises, although "abc" is still queued.
  EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);
  // Extracting works on the queue alone, so it still succeeds after the close. Taking 3 of 3 bytes
  // leaves none, and asking for one more raises a different exception.
  EXPECT_EQ(client.ExtractText(3), "abc");
  EXPECT_THROW(client.ExtractText(1), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(client.WriteLine("late"), EIdConnClosedGracefully);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(events.log.size(), 3u);  // nothing more after the close
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, ReadLineTimeOutAndReadBytes) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Expect("go\r\n");
    // The explicit length 4 is needed because the text starts with NUL bytes, which would end a
    // plain C string at once. "ab" is a separate literal because a and b are hex digits and would
    // be read as part of the \x02 escape.
    conn.Send(std::string("\x00\x00\x01\x02", 4) + "ab");
    conn.Close();
  });
  TIdTCPClient client;
  ConnectTo(client, peer);
  // The peer sends nothing before it gets "go", so both reads must run out. A limit of 0 gives up
  // instead of waiting without end, and neither time-out closes the connection.
  EXPECT_EQ(client.ReadLine("", 0), "");
  EXPECT_TRUE(client.LineTimedOut());
  EXPECT_EQ(client.ReadLine("", 50), "");
  EXPECT_TRUE(client.LineTimedOut());
  EXPECT_TRUE(client.IsConnected());
  client.WriteLine("go");
  // The most significant byte comes first: 00 00 01 02 gives 0x0102, which is 258.
  EXPECT_EQ(client.ReadInt32(), 0x0102);
  // The peer closes before four more bytes come: the two that came stay queued.
  char buffer[4];
  // A counted read takes all its bytes or none, which is why the next line can still extract both.
  EXPECT_THROW(client.ReadBytes(buffer, 4), EIdConnClosedGracefully);
  EXPECT_EQ(client.ExtractText(2), "ab");
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, CountedReadTakesQueuedBytesWithoutWork) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send("head\n0123");
    conn.Expect("more\r\n");
    conn.Send("456789tail\n");
    conn.WaitClosed(5s);
  });
  TIdTCPClient client;
  ConnectTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "head");
  // "head" and "0123" may arrive in separate receives, so this tries up to ten times until the
  // four digits are queued.
  for (int i = 0; i < 10 && client.InputSize() < 4; ++i) client.ReceiveFromSocket(true, 500, true);
  ASSERT_EQ(client.InputSize(), 4);
  // Sent before the recorder is wired, so that this write leaves no entries ahead of "begin r 10".
  client.WriteLine("more");
  Recorder events;
  events.Wire(client);
  TMemoryStream stream;
  // Four bytes come from the queue and six from the socket. The announced maximum is still the
  // full 10, while the work count reaches 6.
  client.ReadToStream(stream, 10, false);
  EXPECT_EQ(Contents(stream), "0123456789");
  ASSERT_GE(events.log.size(), 3u);
  EXPECT_EQ(events.log.front(), "begin r 10");
  EXPECT_EQ(events.log.back(), "end r");
  EXPECT_EQ(events.read_counts.back(), 6);  // only the received bytes are reported
  // "tail" may have arrived in the same receive as the last digits; what goes beyond the count
  // must stay queued for the next read.
  EXPECT_EQ(client.ReadLine(), "tail");
  client.CloseConnection();
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, ReadUntilCloseReportsEveryReceive) {
  const std::string body = PatternBytes(200000);
  ScriptedPeer peer([&body](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send(body);
    conn.Close();
  });
  TIdTCPClient client;
  ConnectTo(client, peer);
  Recorder events;
  events.Wire(client);
  TMemoryStream stream;
  // Text already in the stream shows that the read appends at the current position and does not
  // overwrite or rewind.
  stream.WriteText("XY");
  client.ReadToStream(stream, -1, true);
  EXPECT_EQ(Contents(stream), "XY" + body);
  // The length is unknown in a read until close, so the announced maximum is 0.
  EXPECT_EQ(events.log.front(), "begin r 0");
  EXPECT_EQ(events.log.back(), "end r");
  // Guards the index size() - 2 used below.
  ASSERT_GE(events.read_counts.size(), 2u);
  int64_t previous = 0;
  for (int64_t count : events.read_counts) {
    // Counts are running totals, so the difference between neighbours is one receive and cannot
    // exceed the receive buffer.
    EXPECT_LE(count - previous, client.RecvBufferSize());
    previous = count;
  }
  EXPECT_EQ(previous, static_cast<int64_t>(body.size()));
  // The receive that sees the close reports nothing more.
  EXPECT_EQ(events.read_counts[events.read_counts.size() - 2], previous);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, CountedReadEndedEarlyByTheClose) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send(std::string(60, 'z'));
    conn.Close();
  });
  TIdTCPClient client;
  ConnectTo(client, peer);
  Recorder events;
  events.Wire(client);
  TMemoryStream stream;
  EXPECT_THROW(client.ReadToStream(stream, 100, false), EIdConnClosedGracefully);
  EXPECT_EQ(events.log.back(), "end r");
  // A level of 0 shows that the begun work was ended even though an exception left the read.
  EXPECT_EQ(client.WorkRecord(wmRead).Level, 0);
  EXPECT_EQ(stream.Position(), 60);
  EXPECT_EQ(stream.Size(), 100);  // the size set in advance stays
  // The last 40 bytes were not received, so their content is left unchecked.
  EXPECT_EQ(Contents(stream).substr(0, 60), std::string(60, 'z'));
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, SizePrefixedReadAndWrites) {
  const std::string big = PatternBytes(100000, 7);
  ScriptedPeer peer([&big](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send(std::string("\x00\x00\x00\x05", 4) + "hello");
    conn.Expect("\r\n");
    // An empty stream still sends its size, as four zero bytes.
    conn.Expect(std::string(4, '\0'));
    conn.Expect("a\r\nb\r\n");
    // The prefix 00 01 86 A0 is 65536 + 34464 = 100000, the size of the data that follows.
    conn.Expect(std::string("\x00\x01\x86\xA0", 4) + big);
    conn.Expect(std::string("\x12\x34\x56\x78", 4));
    conn.WaitClosed(5s);
  });
  TIdTCPClient client;
  ConnectTo(client, peer);
  TMemoryStream in;
  // Without a count the size is taken from the stream itself: the prefix 00 00 00 05 announces the
  // five bytes of "hello".
  client.ReadToStream(in);
  EXPECT_EQ(Contents(in), "hello");

  client.WriteLine("");
  TMemoryStream empty;
  client.WriteFromStream(empty, true, true);
  TStringList lines;
  lines.Add("a");
  lines.Add("b");
  client.WriteLines(lines);

  Recorder events;
  events.Wire(client);
  // 100000 bytes in pieces of 30000 need at least four sends (three full ones and 10000). With the
  // begin and end entries that makes the six log lines expected below.
  client.SendBufferSize = 30000;
  TMemoryStream out;
  out.WriteText(big);
  out.SetPosition(123);  // FromStart rewinds
  client.WriteFromStream(out, true, true);
  // The four prefix bytes are not part of the work: both the maximum and the final count are
  // 100000, not 100004.
  EXPECT_EQ(events.log.front(), "begin w 100000");
  EXPECT_EQ(events.log.back(), "end w");
  EXPECT_EQ(events.log[events.log.size() - 2], "w 100000");
  EXPECT_GE(events.log.size(), 6u);  // at least four sends of at most 30000 bytes
  client.WriteInt32(0x12345678);
  client.CloseConnection();
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, ASCIIFilterClearsTheTopBitOfEveryReceive) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send("\xC1x");
    Pause(20ms);
    conn.Send("\xC2\xFF\n");
    conn.WaitClosed(5s);
  });
  TIdTCPClient client;
  client.ASCIIFilter = true;
  ConnectTo(client, peer);
  // Clearing the top bit turns C1 into 41 (A), C2 into 42 (B) and FF into 7F; x and the LF have no
  // top bit and pass unchanged. The second receive shows that the filter is not applied to the
  // first one alone.
  EXPECT_EQ(client.ReadLine(), "AxB\x7F");
  client.CloseConnection();
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, EndlessLineIsRefused) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    const std::string block(65536, 'a');
    // Twenty blocks are 1310720 bytes without a line end.
    for (int i = 0; i < 20; ++i) conn.Send(block);
    conn.WaitClosed(5s);
  });
  TIdTCPClient client;
  ConnectTo(client, peer);
  EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);
  EXPECT_FALSE(client.IsConnected());
  // The queue may pass the limit by at most one receive, the one that crossed it.
  EXPECT_LE(client.InputSize(), IdMaxLineLength + client.RecvBufferSize());
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, ReadUntilClosedAndPollClosed) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    {
      // The inner block ends this connection's lifetime, and the close that follows is what
      // completes ReadUntilClosed.
      PeerConnection conn = p.Accept();
      conn.Send("part one ");
      Pause(20ms);
      conn.Send("part two");
    }
    PeerConnection second = p.Accept();
    second.Send("stale\nunread");
    second.Close();
    PeerConnection third = p.Accept();
    third.Send("fresh\n");
    third.WaitClosed(5s);
  });
  TIdTCPClient client;
  ConnectTo(client, peer);
  Recorder events;
  events.Wire(client);
  EXPECT_EQ(client.ReadUntilClosed(), "part one part two");
  EXPECT_EQ(events.log.front(), "begin r 0");
  EXPECT_EQ(events.log.back(), "end r");
  // 9 bytes of "part one " and 8 of "part two" make 17.
  EXPECT_EQ(events.read_counts.back(), 17);

  ConnectTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "stale");
  // A poll notices the peer's close and closes this side; the rest stays queued until the next
  // connect drops it.
  for (int i = 0; i < 200 && client.IsConnected(); ++i) {
    // At most 200 polls with 5 ms between them, so a close that goes unnoticed fails the check
    // below instead of hanging the test.
    client.PollClosed(false);
    Pause(5ms);
  }
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.InputSize(), 6);
  ConnectTo(client, peer);
  // Without this the next line would read as "unreadfresh".
  EXPECT_EQ(client.InputSize(), 0);
  EXPECT_EQ(client.ReadLine(), "fresh");
  client.CloseConnection();
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, SendAfterTheResetOfThePeer) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Reset();
  });
  TIdTCPClient client;
  ConnectTo(client, peer);
  // Waiting for the script here, and pausing after it, lets the reset reach this side before the
  // first write.
  EXPECT_EQ(peer.Finish(), "");
  Pause(20ms);
  const std::string block(65536, 'x');
  try {
    // Early sends may still succeed into the system's buffers, so the write is repeated until one
    // reports the error.
    for (int i = 0; i < 50; ++i) client.WriteText(block);
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    // Either code is accepted, but the socket is required to be closed already only for 10058.
    EXPECT_TRUE(e.ErrorNumber == 10058 || e.ErrorNumber == 10054) << e.ErrorNumber;
    if (e.ErrorNumber == 10058) {
      EXPECT_FALSE(client.Socket().IsOpen());  // closed before the error is raised
    }
  }
}

// An intercept that logs its calls; optionally it performs the sends itself.
class LoggingIntercept : public TIdConnectionIntercept {
 public:
  // A reference to the test's own vector, which must be declared before the intercept so that it
  // outlives it.
  std::vector<std::string>& log;
  explicit LoggingIntercept(std::vector<std::string>& l) : log(l) {}
  void Attach(TIdSocketHandle* socket) override {
    log.push_back("attach");
    // The base call has to stay: it sets Socket and raises OnConnect, and the test checks both.
    // Detach likewise relies on its base to clear Socket.
    TIdConnectionIntercept::Attach(socket);
  }
  void Received(const char* buffer, int count) override {
    // The text is built from the count because the buffer is raw data and need not end in a NUL.
    log.push_back("received " + std::string(buffer, static_cast<size_t>(count)));
  }
  void Sent(const char* buffer, int count) override {
    log.push_back("sent " + std::string(buffer, static_cast<size_t>(count)));
  }
  void Detach() override {
    log.push_back("detach");
    TIdConnectionIntercept::Detach();
  }
  // Reached when HandlesSend is set; the 0 says that no bytes were moved. Without the flag the
  // connection sends by itself and reports through Sent.
  int SendData(const char*, int) override { return 0; }
};

TEST(IdTCPConnection, InterceptSeesConnectReceiveSendAndClose) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send("hi\n");
    conn.Expect("yo\r\n");
    conn.WaitClosed(5s);
  });
  std::vector<std::string> log;
  LoggingIntercept intercept(log);
  TIdTCPClient client;
  client.SetIntercept(&intercept);
  // Must follow SetIntercept, because enabling without an intercept raises.
  client.SetInterceptEnabled(true);
  bool connected_event = false;
  // Assigned before the connect, since the event fires while the connection is being opened.
  intercept.OnConnect = [&](TComponent* sender) { connected_event = sender == &intercept; };
  ConnectTo(client, peer);
  EXPECT_TRUE(connected_event);
  EXPECT_EQ(intercept.Socket, &client.Socket());
  EXPECT_EQ(client.ReadLine(), "hi");
  client.WriteLine("yo");
  client.CloseConnection();
  EXPECT_EQ(intercept.Socket, nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"attach", "received hi\n", "sent yo\r\n", "detach"}));
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPConnection, InterceptPropertyRules) {
  TIdTCPClient client;
  try {
    client.SetInterceptEnabled(true);
    FAIL() << "no exception";
  } catch (const EIdInterceptPropIsNil& e) {
    EXPECT_EQ(e.Message(), "InterceptEnabled cannot be set to true when Intercept is nil.");
  }
  // Disabling is allowed without an intercept; only enabling is refused.
  client.SetInterceptEnabled(false);
  {
    TIdConnectionIntercept intercept;
    client.SetIntercept(&intercept);
    client.SetInterceptEnabled(true);
    // Removing the intercept also switches the enabled flag off, so it has to be set again after
    // the next SetIntercept.
    client.SetIntercept(nullptr);
    EXPECT_FALSE(client.InterceptEnabled());
    client.SetIntercept(&intercept);
    client.SetInterceptEnabled(true);
  }
  // The released intercept is forgotten.
  EXPECT_EQ(client.Intercept(), nullptr);
  EXPECT_FALSE(client.InterceptEnabled());
  // While the component is being loaded the rule does not apply.
  client.ComponentState |= csLoading;
  client.SetInterceptEnabled(true);
  EXPECT_TRUE(client.InterceptEnabled());
}

TEST(IdTCPConnection, InterceptThatMovesNoBytesReadsAsAClose) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send("x");
    conn.WaitClosed(5s);
  });
  {
    // Receives go through the intercept, whose receive gives 0: the peer counts as closed.
    TIdSSLConnectionIntercept secure;
    // Declared after the intercept, so the client is destroyed first and does not outlive what it
    // points to.
    TIdTCPClient client;
    client.SetIntercept(&secure);
    client.SetInterceptEnabled(true);
    ConnectTo(client, peer);
    // The read raises instead of returning as timed out: 0 bytes from a receive mean a close,
    // whatever is left of the 2000 limit.
    EXPECT_THROW(client.ReadLine("", 2000), EIdConnClosedGracefully);
    EXPECT_FALSE(client.IsConnected());
  }
  EXPECT_EQ(peer.Finish(), "");

  ScriptedPeer second([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send("queued");
    conn.WaitClosed(5s);
  });
  std::vector<std::string> log;
  LoggingIntercept sender(log);
  // Routes writes to SendData, which moves nothing, while receives still use the socket and can
  // fill the queue.
  sender.HandlesSend = true;
  TIdTCPClient client;
  client.SetIntercept(&sender);
  client.SetInterceptEnabled(true);
  ConnectTo(client, second);
  for (int i = 0; i < 10 && client.InputSize() == 0; ++i) client.ReceiveFromSocket(true, 500, true);
  // The check on the write needs input that is really queued, so the test stops here if "queued"
  // has not arrived whole.
  ASSERT_EQ(client.InputSize(), 6);
  // A send that moves nothing ends the write even with input queued.
  EXPECT_THROW(client.WriteLine("lost"), EIdConnClosedGracefully);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(second.Finish(), "");
}

}  // namespace
