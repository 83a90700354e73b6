// The HTTP fetch in-process against scripted origins: what reaches the output, byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "RelayFixture.h"
#include "ScriptedPeer.h"
#include "TestUtil.h"
#include "relay/Pages.h"
#include "relay/Tarnwick.h"

namespace {

using namespace testing_support;

std::string Reply(const std::string& status, const std::string& headers, const std::string& body,
                  bool with_length = true) {
  std::string r = "HTTP/1.1 " + status + "\r\n" + headers;
  if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// The header block of a relayed file: type, length when framed, the file's name.
std::string FileHead(const std::string& type, std::optional<int64_t> length,
                     const std::string& name) {
  std::string h = "Content-Type: " + type + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (!name.empty()) h += "Content-Disposition: inline; filename=\"" + name + "\"\r\n";
  return h + "\r\n";
}

// Reads one request head and checks its request line.
void ExpectRequest(PeerConnection& c, const std::string& request_line) {
  std::string head = c.ReadHeaderBlock();
  std::string first = head.substr(0, head.find("\r\n"));
  if (first != request_line)
    throw PeerFailure("expected request line \"" + request_line + "\", got \"" + first + "\"");
}

class RelayHttp : public RelayFixture {
 protected:
  std::string Run(const std::string& url) {
    EXPECT_EQ(FetchHttp(url), 0);
    return Output();
  }
};

TEST_F(RelayHttp, HeadThenGetOnOneConnection) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /p/d.html?q=1 HTTP/1.1");
    c.Send(
        Reply("200 OK", "Content-Type: text/html; charset=x\r\nContent-Length: 5\r\n", "", false));
    ExpectRequest(c, "GET /p/d.html?q=1 HTTP/1.1");
    c.Send(Reply("200 OK", "Content-Type: text/html; charset=x\r\n", "hello"));
    c.WaitClosed();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/p/d.html?q=1";
  EXPECT_EQ(Run(url), FileHead("text/html; charset=x", 5, "d.html") + "hello");
  transfer_.reset();
  EXPECT_EQ(origin.Finish(), "");
}

TEST_F(RelayHttp, FramingsAndMissingContentType) {
  struct Case {
    const char* name;
    std::string head_reply;
    std::string get_reply;
    std::string output;
  } cases[] = {
      {"no content type", Reply("200 OK", "", ""), Reply("200 OK", "", "abc"),
       FileHead("", 3, "f") + "abc"},
      {"chunked", Reply("200 OK", "Content-Type: text/plain\r\n", ""),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       FileHead("text/plain", std::nullopt, "f") + "hello world"},
      {"until close", Reply("200 OK", "Content-Type: a/b\r\nConnection: close\r\n", ""),
       "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\n\r\nbody until close",
       FileHead("a/b", std::nullopt, "f") + "body until close"},
      {"line breaks in the content type never reach the header block",
       Reply("200 OK", "Content-Type: text/html\rX-Evil: 1\r\n", ""), Reply("200 OK", "", "x"),
       FileHead("text/htmlX-Evil: 1", 1, "f") + "x"},
  };
  for (auto& c : cases) {
    NewTransfer();
    ScriptedPeer origin([&c](ScriptedPeer& p) {
      auto a = p.Accept();
      ExpectRequest(a, "HEAD /f HTTP/1.1");
      a.Send(c.head_reply);
      // The origin may close after HEAD (Connection: close); GET then comes on a new connection.
      if (c.head_reply.find("Connection: close") != std::string::npos) {
        a.Close();
        a = p.Accept();
      }
      ExpectRequest(a, "GET /f HTTP/1.1");
      a.Send(c.get_reply);
      if (c.get_reply.rfind("HTTP/1.0", 0) == 0)
        a.Close();
      else
        a.WaitClosed();
    });
    EXPECT_EQ(Run("http://127.0.0.1:" + std::to_string(origin.Port()) + "/f"), c.output) << c.name;
    transfer_.reset();
    EXPECT_EQ(origin.Finish(), "") << c.name;
  }
}

TEST_F(RelayHttp, ErrorPages) {
  // HEAD refused: the information page with the status.
  {
    ScriptedPeer origin([](ScriptedPeer& p) {
      auto c = p.Accept();
      ExpectRequest(c, "HEAD /x HTTP/1.1");
      c.Send(Reply("404 Not Found", "", ""));
      c.WaitClosed();
    });
    std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/x";
    EXPECT_EQ(Run(url), Pages::HttpInformationError(404, url, "404 Not Found"));
    transfer_->IdHTTP1->CloseConnection();
    EXPECT_EQ(origin.Finish(), "");
  }
  // HEAD fine, GET refused: the staged header block and the error body are dropped; the file
  // page alone answers, with the origin's status.
  {
    NewTransfer();
    ScriptedPeer origin([](ScriptedPeer& p) {
      auto c = p.Accept();
      ExpectRequest(c, "HEAD /y HTTP/1.1");
      c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
      ExpectRequest(c, "GET /y HTTP/1.1");
      c.Send(Reply("410 Whatever The Origin Says", "", "gone"));
      c.WaitClosed();
    });
    std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/y";
    EXPECT_EQ(Run(url), Pages::HttpFileError(410, url, "410 Whatever The Origin Says"));
    EXPECT_EQ(Output().rfind("Status: 410 Gone\r\n", 0), 0u);
    transfer_->IdHTTP1->CloseConnection();
    EXPECT_EQ(origin.Finish(), "");
  }
  // Nobody listening: the information page with an empty result.
  {
    NewTransfer();
    std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/z";
    EXPECT_EQ(Run(url), Pages::HttpInformationError(502, url, ""));
  }
}

TEST_F(RelayHttp, AddressWithLineBreakIsRefusedBeforeAnythingIsSent) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    if (!p.NoConnection(300ms)) throw PeerFailure("the relay connected");
  });
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/a\r\nX-Injected: 1";
  EXPECT_EQ(Run(url), Pages::HttpInformationError(400, url, ""));
  EXPECT_EQ(origin.Finish(), "");
}

TEST_F(RelayHttp, RedirectsKeepThePortAndResolveOnBothPaths) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /a/b.html HTTP/1.1");
    c.Send(Reply("302 Found", "Location: /new\r\n", ""));
    ExpectRequest(c, "HEAD /new HTTP/1.1");
    c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
    ExpectRequest(c, "GET /new HTTP/1.1");
    c.Send(Reply("301 Moved", "Location: ../c/d.txt\r\n", "moved"));
    ExpectRequest(c, "HEAD /c/d.txt HTTP/1.1");
    c.Send(Reply("200 OK", "Content-Type: text/x\r\n", ""));
    ExpectRequest(c, "GET /c/d.txt HTTP/1.1");
    c.Send(Reply("200 OK", "", "final"));
    c.WaitClosed();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/a/b.html";
  // The redirect's own body is not the file: only the final file reaches the client.
  EXPECT_EQ(Run(url), FileHead("text/x", 5, "d.txt") + "final");
  transfer_.reset();
  EXPECT_EQ(origin.Finish(), "");
}

TEST_F(RelayHttp, RedirectLoopEndsAtTheClientsMaximum) {
  std::atomic<int> heads{0};
  ScriptedPeer origin([&heads](ScriptedPeer& p) {
    auto c = p.Accept();
    for (;;) {
      try {
        c.ReadHeaderBlock(2s);
      } catch (const PeerFailure&) {
        return;  // the relay gave up and closed
      }
      ++heads;
      c.Send(Reply("302 Found", "Location: /loop\r\n", ""));
      if (heads > 100) throw PeerFailure("no bound on redirects");
    }
  });
  transfer_->IdHTTP1->RedirectMaximum = 3;
  std::string base = "http://127.0.0.1:" + std::to_string(origin.Port());
  EXPECT_EQ(Run(base + "/start"), Pages::HttpInformationError(502, base + "/loop", "302 Found"));
  transfer_.reset();
  EXPECT_EQ(origin.Finish(), "");
  EXPECT_EQ(heads, 4);
}

TEST_F(RelayHttp, FailedRequestAfterARedirectIsNotTakenForAnotherRedirect) {
  int closed_port = FreePort();
  std::string target = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  ScriptedPeer origin([&](ScriptedPeer& p) {
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /start HTTP/1.1");
    c.Send(Reply("302 Found", "Location: " + target + "\r\n", ""));
    c.WaitClosed();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/start";
  EXPECT_EQ(Run(url), Pages::HttpInformationError(502, target, ""));
  EXPECT_EQ(origin.Finish(), "");
}

TEST_F(RelayHttp, KeptAliveConnectionClosedAfterHeadStillDeliversTheBody) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /f HTTP/1.1");
    c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
    c.Close();  // no "Connection: close": the relay only finds out when it sends the GET
    auto d = p.Accept();
    ExpectRequest(d, "GET /f HTTP/1.1");
    d.Send(Reply("200 OK", "", "the body"));
    d.WaitClosed();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f";
  EXPECT_EQ(Run(url), FileHead("text/plain", 8, "f") + "the body");
  transfer_.reset();
  EXPECT_EQ(origin.Finish(), "");
}

TEST_F(RelayHttp, BodyIsRelayedWhileItArrives) {
  const std::string body = PatternBytes(1 << 20);
  const size_t first_part = 256 * 1024;
  ScriptedPeer origin([&](ScriptedPeer& p) {
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /big HTTP/1.1");
    c.Send(Reply("200 OK", "Content-Type: application/octet-stream\r\n", ""));
    ExpectRequest(c, "GET /big HTTP/1.1");
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.Send(body.substr(0, first_part));
    // The rest is held back until most of the first part has reached the output.
    for (int i = 0; i < 1000 && OutputSize() < first_part / 2; ++i) Pause(10ms);
    if (OutputSize() < first_part / 2) throw PeerFailure("nothing relayed before the body ended");
    c.Send(body.substr(first_part));
    c.WaitClosed();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/big";
  EXPECT_EQ(Run(url), FileHead("application/octet-stream", body.size(), "big") + body);
  transfer_.reset();
  EXPECT_EQ(origin.Finish(), "");
}

}  // namespace
