// Counted and until-close reads through a pipe sink: socket bytes spliced into a pipe arrive
// whole and in order behind what the stream held, never past the count; a descriptor that cannot
// take socket bytes, or a pipe whose reader went away, sends the rest through the stream; a peer
// that closes early, resets or falls silent fails the read exactly as without a sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "rtl/Classes.h"
#include "rtl/Exception.h"
#include "support/IdException.h"
#include "support/ScriptedPeer.h"
#include "support/TestUtil.h"
#include "transport/IdPipeSink.h"
#include "transport/IdTCPClient.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Stands for `stream` the way the relay stands for its staging stream: before bytes go into the
// descriptor, whatever the stream holds is written there first.
class Sink : public TIdPipeSink {
 public:
  Sink(TMemoryStream& stream, int fd) : stream_(stream), fd_(fd) {}

  int PipeFor(TStream& stream) override {
    ++asked;
    if (&stream != &stream_ || fd_ < 0) return -1;
    Flush();
    return fd_;
  }
  void Moved(int64_t count) override { moved += count; }
  void Refused() override {
    refused = true;
    refused_fd_ = fd_;
    fd_ = -1;
  }
  // Writes what the stream holds to the descriptor (also after a refusal) and rewinds it.
  void Flush() {
    const int fd = fd_ >= 0 ? fd_ : refused_fd_;
    const int64_t end = stream_.Position();
    const char* bytes = stream_.MemoryPrefix(end);
    for (int64_t done = 0; done < end;) {
      const ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(end - done));
      ASSERT_GT(n, 0) << "write: " << errno;
      done += n;
    }
    stream_.SetPosition(0);
  }

  int asked = 0;
  int64_t moved = 0;
  bool refused = false;

 private:
  TMemoryStream& stream_;
  int fd_;
  int refused_fd_ = -1;
};

// A pipe whose read end a thread drains into `got` until the write end closes. A slow one is a
// single page that its reader empties a page a millisecond, so the pipe is full at most splices,
// as under a web server that reads slower than the origin sends.
struct DrainedPipe {
  int fds[2] = {-1, -1};
  std::string got;
  std::thread reader;
  explicit DrainedPipe(bool slow = false) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    if (slow) {
      EXPECT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    }
    reader = std::thread([this, slow] {
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(fds[0], buffer, slow ? 4096 : sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        if (slow) std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Everything written so far, once the write end is closed.
  const std::string& Finish() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
    if (reader.joinable()) reader.join();
    return got;
  }
  ~DrainedPipe() {
    Finish();
    ::close(fds[0]);
  }
};

void ConnectTo(TIdTCPClient& client, const ScriptedPeer& peer) {
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.OpenConnection();
}

struct ReadCase {
  const char* name;
  bool until_closed;
  bool line_first;  // a line and the start of the body arrive together, ahead of the read
};

TEST(PipeSink, BodyArrivesWholeAndInOrderBehindWhatWasQueued) {
  const std::string body = PatternBytes(3 * 1024 * 1024 + 123, 7);
  const ReadCase cases[] = {
      {"counted", false, false},
      {"counted after a line", false, true},
      {"until closed", true, false},
      {"until closed after a line", true, true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      auto conn = p.Accept();
      if (c.line_first) {
        conn.Send("LINE\r\n" + body.substr(0, 1000));
        conn.ExpectLine("GO");  // the client has read the line
        SendInPieces(conn, body.substr(1000));
      } else {
        SendInPieces(conn, body);
      }
      if (c.until_closed) {
        conn.Close();
      } else {
        conn.Send("NEXT\r\n");  // after the counted bytes: must stay for the next read
        conn.WaitClosed();
      }
    });
    TIdTCPClient client;
    TMemoryStream stream;
    DrainedPipe pipe;
    Sink sink(stream, pipe.fds[1]);
    client.PipeSink = &sink;
    int64_t work = 0;
    client.OnWork = [&work](TComponent*, TWorkMode, int64_t count) { work = count; };
    ConnectTo(client, peer);
    int64_t queued = 0;
    if (c.line_first) {
      EXPECT_EQ(client.ReadLine(), "LINE");
      queued = client.InputSize();  // body bytes that came with the line
      client.WriteLine("GO");
    }
    client.ReadToStream(stream, c.until_closed ? -1 : static_cast<int64_t>(body.size()),
                        c.until_closed);
    sink.Flush();
    if (!c.until_closed) {
      EXPECT_EQ(client.ReadLine(), "NEXT");
      client.CloseConnection();
    }
    EXPECT_TRUE(pipe.Finish() == body) << "got " << pipe.got.size() << " bytes";
    EXPECT_GT(sink.asked, 0);
    EXPECT_GT(sink.moved, 0);
    EXPECT_LE(sink.moved, static_cast<int64_t>(body.size()));
    EXPECT_EQ(work, static_cast<int64_t>(body.size()) - queued);
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST(PipeSink, DescriptorThatCannotTakeSocketBytesSendsTheRestThroughTheStream) {
  const std::string body = PatternBytes(600000, 3);
  ScriptedPeer peer([&](ScriptedPeer& p) {
    auto conn = p.Accept();
    SendInPieces(conn, body);
    conn.Close();
  });
  // A regular file is no pipe: the splice is refused before a byte moves.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  TIdTCPClient client;
  TMemoryStream stream;
  Sink sink(stream, ::fileno(file));
  client.PipeSink = &sink;
  ConnectTo(client, peer);
  client.ReadToStream(stream, -1, true);
  sink.Flush();
  EXPECT_TRUE(sink.refused);
  EXPECT_EQ(sink.moved, 0);
  EXPECT_EQ(sink.asked, 1);  // never asked again once refused
  std::string got(body.size() + 1, '\0');
  ASSERT_EQ(::pread(::fileno(file), got.data(), got.size(), 0), static_cast<ssize_t>(body.size()));
  got.resize(body.size());
  EXPECT_TRUE(got == body);
  std::fclose(file);
  EXPECT_EQ(peer.Finish(), "");
}

TEST(PipeSink, PipeWithoutReaderHandsTheBytesToTheStream) {
  // As for a write, a program that wants to outlive its reader ignores SIGPIPE (the relay does).
  ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const std::string body = PatternBytes(100000, 4);
  ScriptedPeer peer([&](ScriptedPeer& p) {
    auto conn = p.Accept();
    conn.Send(body);
    conn.WaitClosed();
  });
  TIdTCPClient client;
  TMemoryStream stream;
  Sink sink(stream, fds[1]);
  client.PipeSink = &sink;
  ConnectTo(client, peer);
  // The stream's owner writes them next and meets the broken output there, as it always did.
  client.ReadToStream(stream, static_cast<int64_t>(body.size()), false);
  EXPECT_TRUE(sink.refused);
  EXPECT_EQ(sink.moved, 0);
  EXPECT_TRUE(std::string(stream.MemoryPrefix(stream.Size()), static_cast<size_t>(stream.Size())) ==
              body);
  client.CloseConnection();
  ::close(fds[1]);
  EXPECT_EQ(peer.Finish(), "");
}

struct EndingCase {
  const char* name;
  bool until_closed;
  // What the peer does after sending its bytes: 'c' close, 'r' reset, 's' fall silent.
  char ending;
  bool slow_reader;
};

// How a read ended: the class and text of what it raised, and the bytes that reached the output.
struct Ending {
  std::string raised;
  std::string delivered;
};

TEST(PipeSink, BreakOrSilenceFailsAsOnTheCopyingPath) {
  const std::string sent = PatternBytes(150007, 5);
  const EndingCase cases[] = {
      {"closed short of the count", false, 'c', false},
      {"reset", true, 'r', false},
      {"silent, counted", false, 's', false},
      {"silent, until closed", true, 's', false},
      // A full pipe is waited for inside the splice; the silence that follows must still end
      // the read once the reader has made room, with every byte delivered.
      {"silent, counted, slow reader", false, 's', true},
      {"closed short of the count, slow reader", false, 'c', true},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ending endings[2];
    for (int with_sink = 0; with_sink < 2; ++with_sink) {
      ScriptedPeer peer([&](ScriptedPeer& p) {
        auto conn = p.Accept();
        SendInPieces(conn, sent);
        if (c.ending == 'c') {
          conn.Close();
        } else if (c.ending == 'r') {
          // Time for the bytes to arrive first: a reset throws away what is still in flight.
          std::this_thread::sleep_for(300ms);
          conn.Reset();
        } else {
          conn.WaitClosed(5s);  // silent until the client gives up
        }
      });
      TIdTCPClient client;
      client.ReadTimeout = 400;
      TMemoryStream stream;
      DrainedPipe pipe(c.slow_reader);
      Sink sink(stream, pipe.fds[1]);
      if (with_sink) client.PipeSink = &sink;
      ConnectTo(client, peer);
      try {
        client.ReadToStream(stream, c.until_closed ? -1 : 400000, c.until_closed);
        endings[with_sink].raised = "nothing";
      } catch (const Exception& e) {
        endings[with_sink].raised = std::string(e.ClassName()) + ": " + e.Message();
      }
      // Without a sink everything is in the stream; with one, what it held goes out first.
      sink.Flush();
      endings[with_sink].delivered = pipe.Finish();
      if (with_sink) {
        EXPECT_GT(sink.moved, 0) << "the fast path was not taken";
        EXPECT_FALSE(sink.refused);
      }
      client.CloseConnection();
      EXPECT_EQ(peer.Finish(), "");
    }
    EXPECT_NE(endings[0].raised, "nothing");
    EXPECT_EQ(endings[1].raised, endings[0].raised);
    if (c.ending == 'r') {
      // A reset may overtake bytes: both deliver a beginning of what was sent, in order.
      for (const Ending& e : endings)
        EXPECT_TRUE(sent.compare(0, e.delivered.size(), e.delivered) == 0);
    } else {
      for (const Ending& e : endings)
        EXPECT_TRUE(e.delivered == sent) << e.delivered.size() << " of " << sent.size() << " bytes";
    }
  }
}

TEST(PipeSink, FilteredOrOtherStreamsAreNeverSpliced) {
  std::string body = PatternBytes(200000, 9);
  for (char& b : body) b = static_cast<char>(b | 0x80);
  for (bool filter : {true, false}) {
    SCOPED_TRACE(filter ? "7-bit filter" : "another stream");
    ScriptedPeer peer([&](ScriptedPeer& p) {
      auto conn = p.Accept();
      conn.Send(body);
      conn.Close();
    });
    TIdTCPClient client;
    TMemoryStream sink_stream, other;
    DrainedPipe pipe;
    Sink sink(sink_stream, pipe.fds[1]);
    client.PipeSink = &sink;
    client.ASCIIFilter = filter;
    ConnectTo(client, peer);
    TMemoryStream& target = filter ? sink_stream : other;
    client.ReadToStream(target, -1, true);
    EXPECT_EQ(sink.moved, 0);
    if (filter) {
      EXPECT_EQ(sink.asked, 0);
    }
    std::string expected = body;
    if (filter)
      for (char& b : expected) b = static_cast<char>(b & 0x7F);
    EXPECT_TRUE(std::string(target.MemoryPrefix(target.Size()),
                            static_cast<size_t>(target.Size())) == expected);
    EXPECT_EQ(pipe.Finish(), "");
    EXPECT_EQ(peer.Finish(), "");
  }
}

}  // namespace
