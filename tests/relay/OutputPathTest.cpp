// The built program writes the same bytes, logs the same lines and exits the same whether its
// standard output is a pipe (where a started body goes from the connection into it inside the
// kernel) or a file (where every byte is copied), for every way a body can be framed or end,
// against scripted origins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "ScriptedPeer.h"
#include "TestUtil.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string Chunked(const std::string& body) {
  std::string out;
  size_t at = 0;
  for (size_t size : {size_t(1), size_t(100000), size_t(70001), body.size()}) {
    size = std::min(size, body.size() - at);
    if (size == 0) break;
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    out += line + body.substr(at, size) + "\r\n";
    at += size;
  }
  return out + "0\r\n\r\n";
}

struct BodyCase {
  const char* name;
  std::string head;  // the GET response's header lines after the status line
  std::string sent;  // what follows the header block
  char ending;       // then: 'c' close, 'r' reset, 's' silence past the relay's time-out
  std::string relayed_body;
};

TEST(OutputPath, PipeAndFileGetTheSameBytesAndEndings) {
  const std::string body = PatternBytes(3 * 1024 * 1024 + 321, 11);
  const std::string half = body.substr(0, body.size() / 2 + 5);
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const BodyCase cases[] = {
      {"framed by its length", length, body, 'c', body},
      {"ended by the close", "Connection: close\r\n", body, 'c', body},
      {"cut short of its length", length, half, 'c', half},
      {"chunked", "Transfer-Encoding: chunked\r\n", Chunked(body), 'c', body},
      {"empty", "Content-Length: 0\r\n", "", 'c', ""},
      {"silent mid-body", length, half, 's', half},
      {"silent mid-body, ended by the close", "Connection: close\r\n", half, 's', half},
      {"reset mid-body", length, half, 'r', half},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin_script = [&c](ScriptedPeer& p) {
      auto conn = p.Accept();
      conn.ReadHeaderBlock();
      // The answer to HEAD tells the length where the file has one.
      const bool framed = c.head.rfind("Content-Length", 0) == 0;
      conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/x-test\r\n" +
                (framed ? c.head : std::string()) + "\r\n");
      conn.ReadHeaderBlock();
      conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/x-test\r\n" + c.head + "\r\n");
      SendInPieces(conn, c.sent);
      if (c.ending == 'c') {
        conn.Close();
      } else if (c.ending == 'r') {
        // Time for the bytes to arrive first: a reset throws away what is still in flight.
        std::this_thread::sleep_for(500ms);
        conn.Reset();
      } else {
        conn.WaitClosed(5s);  // until the relay gives up on the silence
      }
    };
    RunResult runs[2];
    for (int into_file = 0; into_file < 2; ++into_file) {
      ScriptedPeer origin(origin_script);
      TempDir dir;
      RelayRun run;
      const std::string port = std::to_string(origin.Port());
      run.query_string = "http://127.0.0.1:" + port + "/f";
      run.extra_env = {{"TARNWICK_TIMEOUT", "1"}};
      if (into_file) run.output_file = dir.File("out");
      runs[into_file] = RunRelay(run);
      // The two origins have ports of their own; the log lines are compared without them.
      std::string& err = runs[into_file].err;
      for (size_t at = err.find(port); at != std::string::npos; at = err.find(port, at))
        err.replace(at, port.size(), "PORT");
      EXPECT_EQ(origin.Finish(), "");
    }
    const RunResult& piped = runs[0];
    const RunResult& filed = runs[1];
    auto [head, relayed] = SplitResponse(piped.out);
    EXPECT_NE(piped.exit_code, -1);
    EXPECT_EQ(piped.exit_code, filed.exit_code);
    EXPECT_TRUE(relayed == c.relayed_body)
        << relayed.size() << " of " << c.relayed_body.size() << " bytes relayed through the pipe";
    EXPECT_TRUE(piped.out == filed.out)
        << piped.out.size() << " bytes through the pipe, " << filed.out.size() << " to the file";
    EXPECT_EQ(piped.err, filed.err);
    if (c.ending == 's') {
      EXPECT_NE(piped.err.find("(10060)"), std::string::npos) << piped.err;
    }
  }
}

// A break in a body that was moving the fast way is healed as one on the copying path: the rest is
// asked for from the byte where it broke, and the client gets the whole file either way.
TEST(OutputPath, ABreakOnTheFastWayIsHealed) {
  const std::string body = PatternBytes(3 * 1024 * 1024 + 77, 13);
  const size_t cut = 2 * 1024 * 1024 + 5;
  const std::string tag = "ETag: \"v1\"\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (char ending : {'r', 's'}) {
    SCOPED_TRACE(ending == 'r' ? "reset" : "silence");
    RunResult runs[2];
    for (int into_file = 0; into_file < 2; ++into_file) {
      ScriptedPeer origin([&](ScriptedPeer& p) {
        auto conn = p.Accept();
        conn.ReadHeaderBlock();
        conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/x-test\r\n" + length + tag +
                  "\r\n");
        conn.ReadHeaderBlock();
        conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/x-test\r\n" + length + tag +
                  "\r\n");
        SendInPieces(conn, body.substr(0, cut));
        if (ending == 'r') {
          std::this_thread::sleep_for(500ms);
          conn.Reset();
        }
        auto again = p.Accept(10s);
        const std::string request = again.ReadHeaderBlock();
        if (request.find("Range: bytes=" + std::to_string(cut) + "-\r\n") == std::string::npos)
          throw PeerFailure("the resumed request does not start where the body broke: " + request);
        again.Send("HTTP/1.1 206 Partial Content\r\nContent-Type: application/x-test\r\n" + tag +
                   "Content-Length: " + std::to_string(body.size() - cut) + "\r\n" +
                   "Content-Range: bytes " + std::to_string(cut) + "-" +
                   std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                   "\r\n\r\n");
        SendInPieces(again, body.substr(cut));
        again.Close();
        if (ending == 's') conn.Close();
      });
      TempDir dir;
      RelayRun run;
      const std::string port = std::to_string(origin.Port());
      run.query_string = "http://127.0.0.1:" + port + "/f";
      run.extra_env = {{"TARNWICK_TIMEOUT", "1"}};
      if (into_file) run.output_file = dir.File("out");
      runs[into_file] = RunRelay(run);
      std::string& err = runs[into_file].err;
      for (size_t at = err.find(port); at != std::string::npos; at = err.find(port, at))
        err.replace(at, port.size(), "PORT");
      EXPECT_EQ(origin.Finish(), "");
    }
    EXPECT_EQ(runs[0].exit_code, 0);
    EXPECT_TRUE(SplitResponse(runs[0].out).second == body)
        << SplitResponse(runs[0].out).second.size() << " of " << body.size() << " bytes";
    EXPECT_TRUE(runs[0].out == runs[1].out);
    EXPECT_EQ(runs[0].err, runs[1].err);
    EXPECT_NE(runs[0].err.find("resumed at byte " + std::to_string(cut)), std::string::npos)
        << runs[0].err;
  }
}

// The pipe gets the body by splice, a file never: the fast path is taken where it can be.
TEST(OutputPath, OnlyAPipeTakesTheFastWay) {
  const std::string body = PatternBytes(2 * 1024 * 1024, 5);
  for (int into_file = 0; into_file < 2; ++into_file) {
    SCOPED_TRACE(into_file ? "file" : "pipe");
    ScriptedPeer origin([&](ScriptedPeer& p) {
      auto conn = p.Accept();
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-test\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n";
      conn.ReadHeaderBlock();
      conn.Send(head);
      conn.ReadHeaderBlock();
      conn.Send(head);
      SendInPieces(conn, body);
      conn.Close();
    });
    TempDir dir;
    RelayRun run;
    run.query_string = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f";
    const std::string trace = dir.File("trace");
    run.wrapper = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=splice", "-o", trace};
    run.extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak check cannot run traced
    if (into_file) run.output_file = dir.File("out");
    const RunResult r = RunRelay(run);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(SplitResponse(r.out).second == body);
    const std::string calls = ReadFile(trace);
    size_t moved = 0;
    for (size_t at = calls.find("splice("); at != std::string::npos;
         at = calls.find("splice(", at + 1)) {
      const size_t equals = calls.find(") = ", at);
      const long n =
          equals == std::string::npos ? 0 : std::strtol(calls.c_str() + equals + 4, nullptr, 10);
      if (n > 0) moved += static_cast<size_t>(n);
    }
    if (into_file) {
      EXPECT_EQ(moved, 0u) << calls;
    } else {
      EXPECT_GT(moved, body.size() / 2) << calls;
    }
    EXPECT_EQ(origin.Finish(), "");
  }
}

}  // namespace
