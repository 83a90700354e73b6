// The relay against HTTP servers that misbehave: every run ends with the header block and what
// arrived, or with the matching page, exit code 0, and no crash or unbounded wait or growth.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "MemoryChannel.h"
#include "ScriptedPeer.h"
#include "relay/Pages.h"
#include "relay/Tarnwick.h"
#include "transport/IdTCPConnection.h"

namespace {

using namespace testing_support;

class HostileHttp : public ::testing::Test {
 protected:
  // Runs the relay on the address and returns its exit code; the output is in out_.
  int Run(const std::string& url) {
    MemoryChannel channel;
    const int code = RunRelay(
        RelayRequest{url, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {}, channel);
    out_ = channel.Output();
    return code;
  }

  std::string out_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kBlock =
    "Content-Type: text/plain\r\nContent-Disposition: inline; filename=\"f\"\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n\r\n";

TEST_F(HostileHttp, BrokenResponsesEndInTheirPageOrTheTruncatedBody) {
  struct Case {
    const char* name;
    std::string head_reply;  // sent after the HEAD request; the server closes after it when
                             // get_reply is empty
    std::string get_reply;   // sent after the GET request, then the server closes
    // The output after the address is known: the page or the header block and body.
    std::function<std::string(const std::string& url)> output;
  } cases[] = {
      {"status code not a number", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", "",
       [](auto& url) { return Pages::HttpInformationError(502, url, "abc OK"); }},
      {"status code beyond 32 bits", "HTTP/1.1 99999999999 Big\r\n\r\n", "",
       [](auto& url) { return Pages::HttpInformationError(502, url, "99999999999 Big"); }},
      {"empty status line", "\r\n\r\n", "",
       [](auto& url) { return Pages::HttpInformationError(502, url, ""); }},
      {"negative status code", "HTTP/1.1 -5 Odd\r\nContent-Length: 0\r\n\r\n", "",
       [](auto& url) { return Pages::HttpInformationError(502, url, "-5 Odd"); }},
      {"status code beyond the error range", "HTTP/1.1 601 Odd\r\nContent-Length: 0\r\n\r\n", "",
       [](auto& url) { return Pages::HttpInformationError(502, url, "601 Odd"); }},
      {"header block cut by the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-a: 1", "",
       [](auto& url) { return Pages::HttpInformationError(502, url, "200 OK"); }},
      {"status line of GET not a number", kOk + "", "HTTP/1.1 2x0 OK\r\n\r\nbody",
       [](auto& url) { return Pages::HttpFileError(502, url, "2x0 OK"); }},
      // A size beyond any real chunk is read as a size: what arrives of it is relayed, and the
      // close ends the output short.
      {"chunk size FFFFFFFF", kOk,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nabc",
       [](auto&) { return kBlock + "abc"; }},
      {"chunk size beyond 64 bits", kOk,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc\r\n\r\n",
       [](auto&) { return kBlock; }},
      {"chunked body stops mid-chunk", kOk,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\nhel",
       [](auto&) { return kBlock + "abchel"; }},
      {"chunked body stops at a size line", kOk,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5",
       [](auto&) { return kBlock + "abc"; }},
      // The length line lets the client see the truncation; no page is added to the file.
      {"body shorter than its length", kOk, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       [](auto&) {
         return "Content-Type: text/plain\r\nContent-Length: 10\r\n"
                "Content-Disposition: inline; filename=\"f\"\r\n"
                "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n\r\nhello";
       }},
      // Not one byte of the file went out: the page of a relay that relayed nothing answers,
      // never one whose result reads "200 OK".
      {"close after the header block", kOk, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       [](auto& url) { return Pages::NothingRelayed(url); }},
      {"close before the first chunk", kOk, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       [](auto& url) { return Pages::NothingRelayed(url); }},
      {"close inside the header block of GET", kOk, "HTTP/1.1 200 OK\r\nContent-Le",
       [](auto& url) { return Pages::NothingRelayed(url); }},
      {"error body cut short", kOk,
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nnot f",
       [](auto& url) { return Pages::HttpFileError(404, url, "404 Not Found"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto conn = p.Accept();
      conn.ReadHeaderBlock();
      conn.Send(c.head_reply);
      if (c.get_reply.empty()) {
        conn.Close();
        return;
      }
      conn.ReadHeaderBlock();
      conn.Send(c.get_reply);
      conn.Close();
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/f";
    EXPECT_EQ(Run(url), 0);
    EXPECT_EQ(out_, c.output(url));
    EXPECT_EQ(server.Finish(), "");
  }
}

// A server that never ends its status line, a header line or the header block would grow the
// relay without bound; past the line limit the relay gives up as on a closed connection.
TEST_F(HostileHttp, EndlessLinesAndHeaderBlocksAreCutOff) {
  struct Case {
    const char* name;
    std::string start;
    std::string unit;
    std::string result_text;
  } cases[] = {
      {"endless status line", "HTTP/1.1 200 ", "x", ""},
      {"endless header line", "HTTP/1.1 200 OK\r\nX-Long: ", "y", "200 OK"},
      {"header block without end", "HTTP/1.1 200 OK\r\n", "X-Filler: some header value\r\n",
       "200 OK"},
  };
  constexpr size_t kFloodLimit = 64u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    size_t accepted = 0;
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto conn = p.Accept();
      conn.ReadHeaderBlock();
      conn.Send(c.start);
      accepted = conn.Flood(c.unit, kFloodLimit);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/f";
    EXPECT_EQ(Run(url), 0);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(out_, Pages::HttpInformationError(502, url, c.result_text));
    // The relay took about the limit and hung up; what else went out sat in socket buffers.
    EXPECT_GT(accepted, static_cast<size_t>(IdMaxLineLength));
    EXPECT_LT(accepted, kFloodLimit / 4);
  }
}

}  // namespace
