// The HTTP client against scripted origins and proxies: exact request bytes, keep-alive reuse,
// body framings with the work events a relay depends on, status and redirect decisions, POST,
// proxies and tunnels, and the handling of connections that end early.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/IdHTTP.h"
#include "rtl/Classes.h"
#include "rtl/Exception.h"
#include "sockets/IdSocketHandle.h"
#include "support/IdException.h"
#include "support/PassThroughIntercept.h"
#include "support/PrivateNetwork.h"
#include "support/ScriptedPeer.h"
#include "transport/IdIntercept.h"
#include "transport/IdTLSIntercept.h"

namespace {

using namespace testing_support;

// The lines a new client sends by default. Scripts compare whole heads, so their text and their
// order after "Host" are part of what is tested.
const std::string kAccept = "Accept: text/html, */*\r\n";
const std::string kAgent = "User-Agent: Mozilla/3.0 (compatible; Tarnwick Library)\r\n";

// A path starts with a slash or is empty; an empty one leaves the address without a path, which
// the client must ask for as "/".
std::string Url(const ScriptedPeer& peer, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(peer.Port()) + path;
}

// What the "Host" line names for a scripted origin: its address and port.
std::string Authority(const ScriptedPeer& peer) {
  return "127.0.0.1:" + std::to_string(peer.Port());
}

// A request head as a new client writes it.
std::string RequestHead(const std::string& request_line, const std::string& host,
                        const std::string& more_lines = "") {
  // Each of the extra lines brings its own line end; the last CRLF is the blank line that ends the
  // head.
  return request_line + "\r\nHost: " + host + "\r\n" + kAccept + kAgent + more_lines + "\r\n";
}

// Reads one request head, checks its request line and answers.
void Answer(PeerConnection& c, const std::string& request_line, const std::string& response) {
  // Takes the whole head off the connection but compares the request line alone, for scripts in
  // which the other lines do not matter. An empty response leaves the request unanswered.
  const std::string head = c.ReadHeaderBlock();
  const std::string got = head.substr(0, head.find("\r\n"));
  if (got != request_line)
    throw PeerFailure("expected request \"" + request_line + "\" but got \"" + got + "\"");
  c.Send(response);
}

// Passes once the client has hung up and fails after 5 seconds. Where the client still holds a
// kept connection at the end of a script, the test has to call CloseConnection() before Finish(),
// or this wait runs out.
void ExpectClosedByClient(PeerConnection& c) {
  if (!c.WaitClosed(5s)) throw PeerFailure("the client did not close the connection");
}

// What a call raised, flattened so that tables can compare it.
struct Caught {
  std::string class_name;  // empty when nothing was raised
  std::string message;
  // The reply code of a protocol error or the error number of a socket error. It stays -1 both
  // when nothing was raised and for other exceptions, so class_name is what tells those two apart.
  int32_t reply_code = -1;
};

// Runs the call and turns what it raises into values. The handlers are tried in order, so the two
// classes that carry a number must stand before the general Exception, which would otherwise take
// them and lose it. Anything not derived from Exception passes through to the test framework.
Caught CatchFrom(const std::function<void()>& call) {
  try {
    call();
  } catch (const EIdProtocolReplyError& e) {
    return {e.ClassName(), e.Message(), e.ReplyCode};
  } catch (const EIdSocketError& e) {
    return {e.ClassName(), e.Message(), e.ErrorNumber};
  } catch (const Exception& e) {
    return {e.ClassName(), e.Message()};
  }
  return {};
}

// Copies what is staged to `out` at every work event and rewinds, as the relay does, and keeps
// a trace of the spans and status texts.
struct Relay {
  TMemoryStream stream;
  std::string out;
  std::vector<std::string> events;

  // Puts handlers that capture this object on the client, so the object must stay alive and in
  // place while requests run. Events of the write mode are ignored; the trace describes the
  // response body alone.
  void Wire(TIdHTTP& http) {
    http.OnWorkBegin = [this](TComponent*, TWorkMode mode, int64_t max) {
      if (mode == wmRead) events.push_back("begin " + std::to_string(max));
    };
    http.OnWork = [this](TComponent*, TWorkMode mode, int64_t) {
      if (mode == wmRead) Drain();
    };
    // Drains before noting the end, so bytes staged since the last work event are in the output by
    // the time "end" is recorded.
    http.OnWorkEnd = [this](TComponent*, TWorkMode mode) {
      if (mode != wmRead) return;
      Drain();
      events.push_back("end");
    };
    http.OnStatus = [this](TComponent*, TIdStatus status, const std::string& text) {
      if (status == stText) events.push_back("status " + text);
    };
  }
  // The position, not the size, says how much is staged, since rewinding leaves old bytes in
  // memory. With "hello" staged the position is 5; after the rewind " world" is written over it
  // from 0, and the next drain takes 6 bytes. With nothing staged it appends nothing.
  void Drain() {
    const int64_t staged = stream.Position();
    out.append(stream.MemoryPrefix(staged), static_cast<size_t>(staged));
    stream.SetPosition(0);
  }
};

// Four requests share the first connection, and the fifth must open a second one. The script
// compares complete heads, so an additional, missing or reordered line fails as well. The address
// passed to the first call ends in "#frag", which must not reach the server.
TEST(HTTPClient, WritesExactRequestsAndReusesTheConnectionForTheSameServer) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.Expect(RequestHead("HEAD /p/d.html?q=1 HTTP/1.1", Authority(p)));
    // A HEAD's answer declares 5 bytes that never follow. A client that waited for them would hang
    // here, or take the start of the next response for a body.
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n");
    c.Expect(RequestHead("GET /p/d.html?q=1 HTTP/1.1", Authority(p)));
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello");
    c.Expect(RequestHead("HEAD / HTTP/1.1", Authority(p)));
    // No length and no close: the status alone says that there is no body, which lets the
    // connection be used again.
    c.Send("HTTP/1.1 204 No Content\r\n\r\n");
    // a relative address keeps the connection and names the previous host
    c.Expect(RequestHead("GET /rel HTTP/1.1", Authority(p)));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // another host name for the same address is another server: a new connection
    PeerConnection c2 = p.Accept();
    ExpectClosedByClient(c);
    c2.Expect(RequestHead("GET /other HTTP/1.1", "localhost:" + std::to_string(p.Port())));
    c2.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ExpectClosedByClient(c2);
  });
  TIdHTTP http;
  http.Head(Url(peer, "/p/d.html?q=1#frag"));
  EXPECT_EQ(http.ResponseCode(), 200);
  EXPECT_EQ(http.ResponseText(), "200 OK");
  EXPECT_EQ(http.Response().ContentType, "text/html");
  EXPECT_TRUE(http.IsConnected());
  TStringStream body;
  http.Get(Url(peer, "/p/d.html?q=1"), body);
  EXPECT_EQ(body.DataString(), "hello");
  http.Head(Url(peer, ""));
  EXPECT_EQ(http.ResponseCode(), 204);
  TStringStream rel;
  // The address has no scheme or host, so both come from the request before it.
  http.Get("/rel", rel);
  EXPECT_EQ(rel.DataString(), "ok");
  TStringStream other;
  http.Get("http://localhost:" + std::to_string(peer.Port()) + "/other", other);
  EXPECT_EQ(http.RequestHost(), "localhost");
  http.CloseConnection();
  EXPECT_EQ(peer.Finish(), "");
}

// A connection is kept only if both sides speak HTTP/1.1 and the response has no "close" among its
// Connection options. The options are compared one by one, without regard to case or surrounding
// blanks: " CLOSE " counts, and so does the second of "keep-alive, close", while "something-close"
// merely contains the word and does not.
TEST(HTTPClient, ClosesTheConnectionWhenEitherSideWillNotKeepIt) {
  struct Case {
    TIdHTTPProtocolVersion version;
    std::string status_line;
    std::string header;
    // Whether the second request arrives on the first connection.
    bool kept;
  };
  const Case cases[] = {
      {pv1_1, "HTTP/1.1 200 OK", "", true},
      {pv1_1, "HTTP/1.1 200 OK", "Connection: keep-alive\r\n", true},
      {pv1_0, "HTTP/1.1 200 OK", "", false},
      {pv1_1, "HTTP/1.0 200 OK", "", false},
      {pv1_1, "HTTP/1.1 200 OK", "Connection:  CLOSE \r\n", false},
      {pv1_1, "HTTP/1.1 200 OK", "Connection: keep-alive, close\r\n", false},
      {pv1_1, "HTTP/1.1 200 OK", "Connection: something-close, close-something, close\r\n", false},
      {pv1_1, "HTTP/1.1 200 OK", "Connection: something-close, close-something\r\n", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status_line + " / " + tc.header);
    const std::string version = tc.version == pv1_0 ? "1.0" : "1.1";
    // The length ends the body in each case, so a close comes from the rules on persistence and
    // not from the framing.
    const std::string response =
        tc.status_line + "\r\n" + tc.header + "Content-Length: 2\r\n\r\nok";
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      c.Expect(RequestHead("GET /1 HTTP/" + version, Authority(p)));
      c.Send(response);
      // When the connection is not to be kept, the client has to close it unprompted, and the
      // second request must come on a new one. Otherwise the script goes on reading from the same
      // connection.
      if (!tc.kept) {
        ExpectClosedByClient(c);
        c = p.Accept();
      }
      c.Expect(RequestHead("GET /2 HTTP/" + version, Authority(p)));
      c.Send(response);
      ExpectClosedByClient(c);
    });
    TIdHTTP http;
    http.ProtocolVersion = tc.version;
    TStringStream first, second;
    http.Get(Url(peer, "/1"), first);
    // Checked before the second request, as the decision has to be carried out by the time the
    // call returns.
    EXPECT_EQ(http.IsConnected(), tc.kept);
    http.Get(Url(peer, "/2"), second);
    EXPECT_EQ(first.DataString() + second.DataString(), "okok");
    http.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

// Each case sends one response, in pieces, and states the body, the trace of events and whether
// the connection survives. The trace matters to a caller that empties the stream during the
// transfer: a body with a length or one read until close is a single span, while a chunked body
// has one span for each chunk.
TEST(HTTPClient, ReadsEveryFramingWithTheWorkEventsARelayNeeds) {
  // 26 bytes make a chunk of size 1A in hexadecimal, written once in capitals and once in small
  // letters with a blank after it.
  const std::string a26(26, 'a'), b26(26, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent with pauses between them
    bool server_closes;
    std::string body;
    // "begin" carries the number of bytes announced: 11 for a length of 11, the chunk's size for a
    // chunk, and 0 when the length is unknown or there is no body.
    std::vector<std::string> events;
    bool kept;
  };
  // A chunked body reports "Chunk Started" once, before its first span, even if no chunk follows.
  // A size line that is no usable size ends the body as a 0 does, and the blank line after it ends
  // the trailer, so the connection is still in step and kept. A response with both chunks and a
  // length is read by its chunks, but its connection is given up.
  const std::vector<Case> cases = {
      {"length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", " world"},
       false,
       "hello world",
       {"begin 11", "end"},
       true},
      {"until close",
       {"HTTP/1.1 200 OK\r\n\r\nabc", "def"},
       true,
       "abcdef",
       {"begin 0", "end"},
       false},
      {"negative length reads until close",
       {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", "def"},
       true,
       "abcdef",
       {"begin 0", "end"},
       false},
      {"chunked with extension and trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhel",
        "lo\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n"},
       false,
       "hello world",
       {"status Chunk Started", "begin 5", "end", "begin 6", "end"},
       true},
      {"chunk sizes in either case",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1A\r\n" + a26 + "\r\n",
        "1a \r\n" + b26 + "\r\n0\r\n\r\n"},
       false,
       a26 + b26,
       {"status Chunk Started", "begin 26", "end", "begin 26", "end"},
       true},
      {"size line that is not hexadecimal ends the body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n\r\n"},
       false,
       "hello",
       {"status Chunk Started", "begin 5", "end"},
       true},
      {"size too large for any body ends it",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\n\r\n"},
       false,
       "",
       {"status Chunk Started"},
       true},
      {"chunked wins over a length, then the connection closes",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n",
        "5\r\nhello\r\n0\r\n\r\n"},
       false,
       "hello",
       {"status Chunk Started", "begin 5", "end"},
       false},
      {"zero length on a kept connection",
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       false,
       "",
       {"begin 0", "end"},
       true},
      {"no content by status",
       {"HTTP/1.1 204 No Content\r\n\r\n"},
       false,
       "",
       {"begin 0", "end"},
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      c.Expect(RequestHead("GET /f HTTP/1.1", Authority(p)));
      for (size_t i = 0; i < tc.pieces.size(); ++i) {
        // The pause lets the client read the first piece before the next arrives, so it has to
        // carry on from the middle of a body or of a chunk.
        if (i > 0) Pause(30ms);
        c.Send(tc.pieces[i]);
      }
      // Where the body has an end of its own, the server stays connected: a client that waited for
      // more bytes would get neither data nor a close.
      if (tc.server_closes) {
        c.Close();
      } else {
        ExpectClosedByClient(c);
      }
    });
    TIdHTTP http;
    Relay relay;
    relay.Wire(http);
    EXPECT_EQ(CatchFrom([&] { http.Get(Url(peer, "/f"), relay.stream); }).class_name, "");
    // Takes anything staged outside a span; for a correct run this adds nothing, since the end of
    // each span has drained the stream.
    relay.Drain();
    EXPECT_EQ(relay.out, tc.body);
    EXPECT_EQ(relay.events, tc.events);
    EXPECT_EQ(http.IsConnected(), tc.kept);
    http.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

// A reply error is raised for the 3xx, 4xx and 5xx statuses here, and also for a 200 that carries
// a Location while redirects are not followed. A 201 without one ends normally. In either outcome
// the status text, the Location and the body must be available to the caller, and the connection
// is kept unless the response says close.
TEST(HTTPClient, StatusAndLocationDecideBetweenSuccessAndReplyError) {
  struct Case {
    bool head;
    std::string response;
    // The 200 in the table is no slip for -1: the Location field makes that response a redirect
    // nobody handles, which is raised with its own code.
    int32_t code;  // of the reply error; -1 for none
    std::string text;
    std::string location;
    std::string body;
    bool kept;
  };
  const Case cases[] = {
      {false, "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 5\r\n\r\nmoved", 302,
       "302 Found", "/new", "moved", true},
      {true, "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 5\r\n\r\n", 302, "302 Found",
       "/new", "", true},
      {false, "HTTP/1.1 200 OK\r\nLocation: http://elsewhere/\r\nContent-Length: 2\r\n\r\nok", 200,
       "200 OK", "http://elsewhere/", "ok", true},
      {false, "HTTP/1.1 304 Not Modified\r\n\r\n", 304, "304 Not Modified", "", "", true},
      {false, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "404 Not Found", "",
       "nope", true},
      {false, "HTTP/1.1 500 Oops\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx",
       500, "500 Oops", "", "x", false},
      {false, "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\ny", -1, "201 Created", "", "y",
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.response);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      c.Expect(RequestHead(std::string(tc.head ? "HEAD" : "GET") + " /x HTTP/1.1", Authority(p)));
      c.Send(tc.response);
      ExpectClosedByClient(c);
    });
    TIdHTTP http;
    TStringStream body;
    const Caught caught = CatchFrom([&] {
      if (tc.head) {
        http.Head(Url(peer, "/x"));
      } else {
        http.Get(Url(peer, "/x"), body);
      }
    });
    if (tc.code < 0) {
      EXPECT_EQ(caught.class_name, "");
    } else {
      EXPECT_EQ(caught.class_name, "EIdProtocolReplyError");
      EXPECT_EQ(caught.reply_code, tc.code);
      EXPECT_EQ(caught.message, tc.text);
    }
    EXPECT_EQ(http.ResponseText(), tc.text);
    EXPECT_EQ(http.Response().Location, tc.location);
    // The error comes after the body has been read. That is what delivers the server's error page
    // to the caller and leaves the connection ready for the next request.
    EXPECT_EQ(body.DataString(), tc.body);
    EXPECT_EQ(http.IsConnected(), tc.kept);
    http.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

// Who decides on a redirect, and what the caller gets for it. If HandleRedirects is on, the chain
// is followed until the limit, and stopping there or being declined by the handler ends the call
// normally with the redirect's own response. If it is off, a handler that accepts prevents the
// error but nothing is followed; without a handler the 302 is raised.
TEST(HTTPClient, FollowsRedirectChainsWhenAskedAndLetsTheHandlerDecide) {
  enum class Handler { kNone, kChangeDest, kDecline, kAcceptOnly };
  struct Case {
    std::string name;
    bool handle;
    // The redirect that reaches this number is not followed. With 2, the one from /a counts 1 and
    // leads to /b, and the one from /b counts 2 and ends the call.
    int32_t maximum;
    Handler handler;
    std::vector<std::string> requests;  // the paths the origin sees, in order
    int32_t code;                       // -1: the call ends normally
    std::string final_body;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"chain followed", true, 15, Handler::kNone, {"/a", "/b", "/c"}, -1, "final", ""},
      {"limit reached ends normally",
       true,
       2,
       Handler::kNone,
       {"/a", "/b"},
       -1,
       "moved",
       "ABSOLUTE/c"},
      {"handler changes the target", true, 15, Handler::kChangeDest, {"/a", "/z"}, -1, "final", ""},
      {"handler declines", true, 15, Handler::kDecline, {"/a"}, -1, "moved", "/b"},
      {"handler accepts without following",
       false,
       15,
       Handler::kAcceptOnly,
       {"/a"},
       -1,
       "moved",
       "/accepted"},
      {"not handled", false, 15, Handler::kNone, {"/a"}, 302, "moved", "/b"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      const std::string absolute_c = "http://127.0.0.1:" + std::to_string(p.Port()) + "/c";
      PeerConnection c = p.Accept();
      // The whole chain is answered on one connection: the responses have lengths and the targets
      // are on the same server, whether written as a path or as a full address.
      for (const std::string& path : tc.requests) {
        std::string response;
        // The origin sends /a to /b by a relative Location and /b to /c by an absolute one. Other
        // paths, such as the handler's /z, get the final page.
        if (path == "/a") {
          response = "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 5\r\n\r\nmoved";
        } else if (path == "/b") {
          response = "HTTP/1.1 301 Moved\r\nLocation: " + absolute_c +
                     "\r\nContent-Length: 5\r\n\r\nmoved";
        } else {
          response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
        }
        Answer(c, "GET " + path + " HTTP/1.1", response);
      }
      ExpectClosedByClient(c);
    });
    TIdHTTP http;
    http.HandleRedirects = tc.handle;
    http.RedirectMaximum = tc.maximum;
    std::vector<std::pair<std::string, int32_t>> seen;
    if (tc.handler != Handler::kNone) {
      http.OnRedirect = [&](TComponent* sender, std::string& dest, int32_t& num, bool& handled) {
        EXPECT_EQ(sender, &http);
        // Recorded before the handler changes anything, so the entry shows what the client passed
        // in.
        seen.emplace_back(dest, num);
        num = 99;  // discarded
        // The changed target is requested in place of the server's, so the origin sees /z and
        // never /b.
        if (tc.handler == Handler::kChangeDest) dest = "/z";
        if (tc.handler == Handler::kDecline) handled = false;
        if (tc.handler == Handler::kAcceptOnly) {
          // The new target is not requested, since HandleRedirects is off, but it replaces the
          // server's Location in the response.
          handled = true;
          dest = "/accepted";
        }
      };
    }
    TStringStream body;
    const Caught caught = CatchFrom([&] { http.Get(Url(peer, "/a"), body); });
    EXPECT_EQ(caught.reply_code, tc.code);
    // the stream holds the last response's body only
    EXPECT_EQ(body.DataString(), tc.final_body);
    std::string location = tc.location;
    // The port is not known when the table is written, so a marker stands in for the origin. It is
    // 8 characters long: "ABSOLUTE/c" leaves "/c" to append to the real address.
    if (location.rfind("ABSOLUTE", 0) == 0)
      location = "http://127.0.0.1:" + std::to_string(peer.Port()) + location.substr(8);
    EXPECT_EQ(http.Response().Location, location);
    // The count belongs to a single call and is back at 0 after it, however the call ended.
    EXPECT_EQ(http.RedirectCount(), 0);
    if (tc.handler != Handler::kNone) {
      ASSERT_FALSE(seen.empty());
      // The first redirect is numbered 1 and offers the Location as the server wrote it.
      EXPECT_EQ(seen[0], (std::pair<std::string, int32_t>("/b", 1)));
    }
    http.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

// The same client fails twice in a row. If the count outlived the error, the handler would be
// given 2 in the second call, and a client in long use would reach its limit without any chain.
TEST(HTTPClient, ACallThatFailsLeavesNoRedirectCountBehind) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    for (int i = 0; i < 2; ++i)
      Answer(c, "GET /a HTTP/1.1",
             "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n");
    ExpectClosedByClient(c);
  });
  TIdHTTP http;
  std::vector<int32_t> counts;
  // The handler only records the number and leaves the decision as it was, so the 302 is still
  // raised.
  http.OnRedirect = [&](TComponent*, std::string&, int32_t& num, bool&) { counts.push_back(num); };
  for (int i = 0; i < 2; ++i) {
    TStringStream body;
    EXPECT_EQ(CatchFrom([&] { http.Get(Url(peer, "/a"), body); }).reply_code, 302);
    EXPECT_EQ(http.RedirectCount(), 0);
  }
  EXPECT_EQ(counts, (std::vector<int32_t>{1, 1}));
  http.CloseConnection();
  EXPECT_EQ(peer.Finish(), "");
}

// The body's length is sent ahead of it, and what counts as the body depends on the type of the
// data. A string list goes out as lines, each with a CRLF, so "a" and "b" make 3 + 3 = 6 bytes; a
// stream goes out as its bytes, 3 for "xyz".
TEST(HTTPClient, PostsStringListsAndStreamsWithTheirLength) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.Expect(RequestHead("POST /form HTTP/1.1", Authority(p), "Content-Length: 6\r\n") +
             "a\r\nb\r\n");
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    c.Expect(RequestHead("POST /up HTTP/1.1", Authority(p), "Content-Length: 3\r\n") + "xyz");
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // a GET after a POST carries no length
    c.Expect(RequestHead("GET /after HTTP/1.1", Authority(p)));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ExpectClosedByClient(c);
  });
  TIdHTTP http;
  TStringList lines;
  lines.Add("a");
  lines.Add("b");
  TStringStream answer;
  http.ExecuteRequest(rmPost, Url(peer, "/form"), &lines, &answer);
  EXPECT_EQ(answer.DataString(), "done");
  TStringStream data;
  data.WriteText("xyz");
  // No stream for the answer is allowed; the response here has an empty body.
  http.ExecuteRequest(rmPost, Url(peer, "/up"), &data, nullptr);
  // data that is neither: refused before anything is written
  EXPECT_EQ(
      CatchFrom([&] { http.ExecuteRequest(rmPost, Url(peer, "/bad"), {}, nullptr); }).class_name,
      "EIdObjectTypeNotSupported");
  TStringStream after;
  // This also proves the refusal before it: had any byte of /bad been written, the script would
  // read it in front of this request.
  http.Get(Url(peer, "/after"), after);
  http.CloseConnection();
  EXPECT_EQ(peer.Finish(), "");
}

// A server may drop an idle connection just as the client writes to it. The client then cannot
// tell whether the request was handled: repeating a HEAD or GET does no harm, but a repeated POST
// could take effect twice, so its failure goes to the caller.
TEST(HTTPClient, RepeatsAHeadOrGetOnceWhenAKeptConnectionWasAlreadyGone) {
  enum class End { kClose, kReset };
  struct Case {
    std::string name;
    bool post;
    End end;
    // Whether the second request is seen again on a new connection.
    bool repeated;
  };
  const Case cases[] = {
      {"closed after HEAD", false, End::kClose, true},
      {"reset after HEAD", false, End::kReset, true},
      {"POST is never repeated", true, End::kClose, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string second_line = tc.post ? "POST /d HTTP/1.1" : "GET /d HTTP/1.1";
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      // This exchange leaves a kept connection behind, which is the condition for a repeat; a
      // request that fails on a fresh connection is not tried again.
      Answer(c, "HEAD /d HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
      // the server gives the connection up right after the next request arrived
      Answer(c, second_line, "");
      if (tc.end == End::kClose) {
        c.Close();
      } else {
        c.Reset();
      }
      if (!tc.repeated) {
        // Watches the port for a while after the close, so that a repeat coming late is noticed
        // too.
        if (!p.NoConnection(300ms)) throw PeerFailure("the request was repeated");
        return;
      }
      PeerConnection c2 = p.Accept();
      Answer(c2, second_line, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
      ExpectClosedByClient(c2);
    });
    TIdHTTP http;
    http.Head(Url(peer, "/d"));
    TStringStream body;
    // An empty list makes a POST without any data.
    TStringList none;
    const Caught caught = CatchFrom([&] {
      if (tc.post) {
        http.ExecuteRequest(rmPost, Url(peer, "/d"), &none, &body);
      } else {
        http.Get(Url(peer, "/d"), body);
      }
    });
    if (tc.repeated) {
      EXPECT_EQ(caught.class_name, "");
      EXPECT_EQ(body.DataString(), "body");
    } else {
      // The lost connection is reported as such, although the client had chosen by itself to reuse
      // an old one.
      EXPECT_EQ(caught.class_name, "EIdConnClosedGracefully");
    }
    http.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

// Cuts the response off in the status line, in the fields, in a body with a length, in a chunk and
// in the trailer after the last chunk. Even that last one is a failure, although the body is
// complete. What had arrived of the body stays in the caller's stream.
TEST(HTTPClient, ResponsesThatEndEarlyFailAndLeaveNoHalfReadConnection) {
  struct Case {
    std::string response;
    bool server_closes;
    std::string class_name;
    std::string body;
  };
  const Case cases[] = {
      {"", true, "EIdConnClosedGracefully", ""},  // fresh connection: never repeated
      {"HTTP/1.1 20", true, "EIdConnClosedGracefully", ""},
      {"HTTP/1.1 200 OK\r\nContent-Le", true, "EIdConnClosedGracefully", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, "EIdConnClosedGracefully", "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
       "EIdConnClosedGracefully", "hel"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", true,
       "EIdConnClosedGracefully", ""},
      // the rest of this response must not be read as the next one
      {"HTTP/1.1 abc OK\r\nContent-Length: 3\r\n\r\nxyz", false, "EConvertError", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.response);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      Answer(c, "GET /e HTTP/1.1", tc.response);
      if (tc.server_closes) {
        c.Close();
        // The client has had no earlier exchange on this connection, so a second attempt would be
        // wrong even though the request is a GET.
        if (!p.NoConnection(200ms)) throw PeerFailure("the request was repeated");
      } else {
        ExpectClosedByClient(c);
      }
    });
    TIdHTTP http;
    TStringStream body;
    EXPECT_EQ(CatchFrom([&] { http.Get(Url(peer, "/e"), body); }).class_name, tc.class_name);
    // Compares only what was written, as counted by the position: of a declared 10 bytes, 3
    // arrived and the text up to 3 is "abc".
    EXPECT_EQ(body.DataString().substr(0, body.Position()), tc.body);
    // The client must have dropped the connection by itself; there is no CloseConnection() in this
    // test.
    EXPECT_FALSE(http.IsConnected());
    EXPECT_EQ(peer.Finish(), "");
  }
}

// Keeps the position and the last bytes written; holds nothing else.
class TailStream : public TStream {
 public:
  // Nothing can be read back; to a reader the stream is at its end.
  int64_t Read(void*, int64_t) override { return 0; }
  // Appends, then trims from the front to 16 bytes, so a write of any length leaves just the end
  // of the data. The size follows the furthest position reached, as it does for a stream that
  // stores its content.
  int64_t Write(const void* buffer, int64_t count) override {
    tail.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    position_ += count;
    if (position_ > size_) size_ = position_;
    return count;
  }
  int64_t Size() const override { return size_; }
  // Records the number and nothing more, so giving the stream a size of 2 GiB takes no memory.
  void SetSize(int64_t size) override { size_ = size; }
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override { position_ = position; }
  std::string tail;

 private:
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// The length is 2^31 + 10, which is 2147483658 and more than a signed 32-bit number can hold. A
// count cut to 32 bits anywhere on the way would end the body early or make the length negative.
TEST(HTTPClient, ReadsABodyBeyondTwoGibibytesByItsLength) {
  const int64_t length = (int64_t{1} << 31) + 10;
  ScriptedPeer peer([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    Answer(c, "GET /big HTTP/1.1",
           "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    const std::string block(1 << 20, 'x');
    // Sends 2048 blocks of 1 MiB, exactly 2^31 bytes, which leaves 10 for the digits.
    for (int64_t sent = 0; sent < length - 10; sent += static_cast<int64_t>(block.size()))
      c.Send(block);
    c.Send("0123456789");
    ExpectClosedByClient(c);
  });
  TIdHTTP http;
  TailStream stream;
  http.Get(Url(peer, "/big"), stream);
  EXPECT_EQ(stream.Position(), length);
  // The last 16 bytes are 6 from the final block and the 10 digits, which shows that the body
  // ended at the right byte and not merely after the right count.
  EXPECT_EQ(stream.tail, "xxxxxx0123456789");
  EXPECT_TRUE(http.IsConnected());
  http.CloseConnection();
  EXPECT_EQ(peer.Finish(), "");
}

// A proxy gets the full address in the request line, while "Host" names the origin. The connection
// belongs to the proxy, so requests for two different origins share it, and the credentials go
// with each of them.
TEST(HTTPClient, SendsAbsoluteAddressesAndProxyCredentialsToAProxy) {
  ScriptedPeer proxy([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    // Built by the client from the ProxyUsername and ProxyPassword set below.
    const std::string credentials = "Proxy-Authorization: Basic dTpw\r\n";
    c.Expect(RequestHead("GET http://origin.test:8080/p/d?x=1 HTTP/1.1", "origin.test:8080",
                         credentials));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The test asks for "/q" alone; host and port are filled in from the request before it.
    c.Expect(
        RequestHead("GET http://origin.test:8080/q HTTP/1.1", "origin.test:8080", credentials));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.Expect(RequestHead("HEAD http://other.test/ HTTP/1.1", "other.test", credentials));
    // Without a length or a close this would leave a GET reading until the connection ends, but a
    // HEAD has no body to wait for.
    c.Send("HTTP/1.1 200 OK\r\n\r\n");
    ExpectClosedByClient(c);
  });
  TIdHTTP http;
  http.Request().ProxyServer = "127.0.0.1";
  http.Request().ProxyPort = proxy.Port();
  http.Request().ProxyUsername = "u";
  http.Request().ProxyPassword = "p";
  TStringStream a, b;
  http.Get("http://origin.test:8080/p/d?x=1", a);
  http.Get("/q", b);
  http.Head("http://other.test/");
  EXPECT_EQ(a.DataString() + b.DataString(), "okok");
  http.CloseConnection();
  EXPECT_EQ(proxy.Finish(), "");
}

// The "Host" line names the port only when the address names one other than the scheme's
// default; a proxy sees the same authority in the absolute address.
TEST(HTTPClient, HostLineCarriesAPortOtherThanTheSchemesDefault) {
  // Port 80 is dropped even when it is written out, as it is the default of http. Port 443 stays,
  // being the default of another scheme. The host keeps the capitals it was written with.
  const struct Case {
    std::string url;
    std::string request_line;
    std::string host;
  } cases[] = {
      {"http://h.test/a", "GET http://h.test/a HTTP/1.1", "h.test"},
      {"http://h.test:80/a", "GET http://h.test/a HTTP/1.1", "h.test"},
      {"http://h.test:8080/a", "GET http://h.test:8080/a HTTP/1.1", "h.test:8080"},
      {"http://H.test:443/a", "GET http://H.test:443/a HTTP/1.1", "H.test:443"},
  };
  ScriptedPeer proxy([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    for (const Case& tc : cases) {
      c.Expect(RequestHead(tc.request_line, tc.host));
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
    ExpectClosedByClient(c);
  });
  TIdHTTP http;
  // With a proxy, the client connects to the proxy's address alone and has no need to look up the
  // origin names.
  http.Request().ProxyServer = "127.0.0.1";
  http.Request().ProxyPort = proxy.Port();
  for (const Case& tc : cases) {
    TStringStream body;
    http.Get(tc.url, body);
  }
  http.CloseConnection();
  EXPECT_EQ(proxy.Finish(), "");
}

// For https the client first asks the proxy to connect, then speaks to the origin through the same
// connection. The proxy's answer has to be read up to its blank line: any field left over would be
// taken for the start of the origin's response. A refusal is raised as a reply error with the
// proxy's code and text, and the connection is dropped.
TEST(HTTPClient, OpensATunnelThroughAProxyAndReadsItsWholeAnswer) {
  struct Case {
    std::string answer;
    int32_t code;  // of the reply error; -1 for none
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", -1},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: test\r\nX: 1\r\n\r\n", -1},
      {"HTTP/1.1 403 Forbidden\r\nProxy-Agent: test\r\n\r\n", 403},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.answer);
    ScriptedPeer proxy([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      // Without credentials, the CONNECT head is this one line and the blank line.
      c.Expect("CONNECT secure.test:8443 HTTP/1.1\r\n\r\n");
      c.Send(tc.answer);
      if (tc.code < 0) {
        // Inside the tunnel the request is the origin's own.
        c.Expect(RequestHead("GET /x HTTP/1.1", "secure.test:8443"));
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
      }
      ExpectClosedByClient(c);
    });
    // An https address is refused without a secure intercept. This one does not encrypt, so the
    // script can read the requests inside the tunnel as text.
    PassThroughIntercept intercept;
    TIdHTTP http;
    http.SetIntercept(&intercept);
    http.Request().ProxyServer = "127.0.0.1";
    http.Request().ProxyPort = proxy.Port();
    TStringStream body;
    const Caught caught = CatchFrom([&] { http.Get("https://secure.test:8443/x", body); });
    EXPECT_EQ(caught.reply_code, tc.code);
    if (tc.code < 0) {
      EXPECT_EQ(body.DataString(), "secret");
      // The test never switched the intercept on; the client did so for the https address.
      EXPECT_TRUE(http.InterceptEnabled());
      http.CloseConnection();
    } else {
      EXPECT_EQ(caught.message, "403 Forbidden");
      EXPECT_FALSE(http.IsConnected());
    }
    EXPECT_EQ(proxy.Finish(), "");
  }
}

TEST(HTTPClient, WritesIPv6AddressesInBracketsToOriginsAndProxies) {
  EnterPrivateNetwork();
  {
    // Directly to an origin on IPv6: the address has brackets in the URL and in "Host", but the
    // socket reports the bare one.
    ScriptedPeer origin("::1", 0, [](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      // "Host" carries the brackets and the port, which is not the default one.
      c.Expect(RequestHead("GET /x HTTP/1.1", p.Address()));
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6");
      ExpectClosedByClient(c);
    });
    TIdHTTP http;
    TStringStream body;
    http.Get("http://" + origin.Address() + "/x", body);
    EXPECT_EQ(body.DataString(), "v6");
    EXPECT_EQ(http.Socket().RemoteIP(), "::1");
    http.CloseConnection();
    EXPECT_EQ(origin.Finish(), "");
  }
  {
    // Through a proxy that is itself on IPv6. ProxyServer takes the address without brackets, as
    // the port has a property of its own; the origin's address keeps its brackets in the request
    // line and in "Host".
    ScriptedPeer proxy("::1", 0, [](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      c.Expect(RequestHead("GET http://[2001:db8::1]:8080/p HTTP/1.1", "[2001:db8::1]:8080"));
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      ExpectClosedByClient(c);
    });
    TIdHTTP http;
    http.Request().ProxyServer = "::1";
    http.Request().ProxyPort = proxy.Port();
    TStringStream body;
    http.Get("http://[2001:db8::1]:8080/p", body);
    EXPECT_EQ(body.DataString(), "ok");
    http.CloseConnection();
    EXPECT_EQ(proxy.Finish(), "");
  }
  {
    ScriptedPeer proxy([](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      // CONNECT names the port even when it is the default of https, whereas the "Host" line
      // inside the tunnel leaves 443 out.
      c.Expect("CONNECT [2001:db8::2]:443 HTTP/1.1\r\n\r\n");
      c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
      c.Expect(RequestHead("GET /s HTTP/1.1", "[2001:db8::2]"));
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
      ExpectClosedByClient(c);
    });
    PassThroughIntercept intercept;
    TIdHTTP http;
    http.SetIntercept(&intercept);
    http.SetInterceptEnabled(true);
    http.Request().ProxyServer = "127.0.0.1";
    http.Request().ProxyPort = proxy.Port();
    TStringStream body;
    http.Get("https://[2001:db8::2]/s", body);
    EXPECT_EQ(body.DataString(), "secret");
    http.CloseConnection();
    EXPECT_EQ(proxy.Finish(), "");
  }
}

// Tried with no intercept and with one of the base class, which does not count as secure. Both
// must fail before a connection is made, so that a request meant to be encrypted cannot go out in
// the clear.
TEST(HTTPClient, RefusesHttpsWithoutASecureInterceptBeforeConnecting) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    // Stays on watch while the client makes its attempts; a connection from either of them fails
    // the script.
    if (!p.NoConnection(300ms)) throw PeerFailure("the client connected");
  });
  TIdConnectionIntercept plain;
  for (TIdConnectionIntercept* intercept :
       {static_cast<TIdConnectionIntercept*>(nullptr), &plain}) {
    TIdHTTP http;
    http.SetIntercept(intercept);
    const Caught caught =
        CatchFrom([&] { http.Head("https://127.0.0.1:" + std::to_string(peer.Port()) + "/"); });
    EXPECT_EQ(caught.class_name, "EIdInterceptPropInvalid");
    EXPECT_EQ(caught.message, "Intercept value is not valid");
  }
  EXPECT_EQ(peer.Finish(), "");
}

// The credentials are for the proxy, so they go with CONNECT and with the plain request, which the
// proxy reads itself. Inside the tunnel they would be handed to the origin, and the heads expected
// there have none.
TEST(HTTPClient, TunnelsOnlyHttpsThroughAProxyAndKeepsItsCredentialsOutOfTheTunnel) {
  const std::string credentials = "Proxy-Authorization: Basic dTpw\r\n";
  ScriptedPeer proxy([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.Expect("CONNECT secure.test:443 HTTP/1.1\r\n" + credentials + "\r\n");
    c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    c.Expect(RequestHead("GET /a HTTP/1.1", "secure.test"));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    // A relative address stays in the tunnel.
    c.Expect(RequestHead("GET /b HTTP/1.1", "secure.test"));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
    // http:// is asked of the proxy itself, in the clear, on a connection of its own.
    ExpectClosedByClient(c);
    PeerConnection plain = p.Accept();
    plain.Expect(RequestHead("GET http://plain.test/c HTTP/1.1", "plain.test", credentials));
    plain.Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nc");
    ExpectClosedByClient(plain);
  });
  PassThroughIntercept intercept;
  TIdHTTP http;
  http.SetIntercept(&intercept);
  http.Request().ProxyServer = "127.0.0.1";
  http.Request().ProxyPort = proxy.Port();
  http.Request().ProxyUsername = "u";
  http.Request().ProxyPassword = "p";
  TStringStream body;
  http.Get("https://secure.test/a", body);
  http.Get("/b", body);
  http.Get("http://plain.test/c", body);
  // The three calls wrote to one stream, each continuing where the last had stopped.
  EXPECT_EQ(body.DataString(), "abc");
  // Only the origin's requests went through the channel, and it was told whom to expect.
  EXPECT_EQ(intercept.sent_, RequestHead("GET /a HTTP/1.1", "secure.test") +
                                 RequestHead("GET /b HTTP/1.1", "secure.test"));
  // One entry for two requests: the channel was attached once, when the tunnel was opened, and the
  // second request used it as it was.
  EXPECT_EQ(intercept.attached_host_names_, std::vector<std::string>{"secure.test"});
  http.CloseConnection();
  EXPECT_EQ(proxy.Finish(), "");
}

// Four requests, three connections. The first two share one because schemes are compared without
// regard to case; the change to http and the change back to https each need a new one. Reuse
// across schemes would send a secure request in the clear, or a plain one through the channel.
TEST(HTTPClient, KeepsAConnectionOnlyForTheSameSchemeHostAndPort) {
  // One origin port answers both schemes here (the intercept does not encrypt), so only the
  // scheme tells the connections apart.
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection secure = p.Accept();
    Answer(secure, "GET /1 HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
    Answer(secure, "GET /2 HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2");
    ExpectClosedByClient(secure);
    PeerConnection plain = p.Accept();
    Answer(plain, "GET /3 HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n3");
    ExpectClosedByClient(plain);
    PeerConnection secure_again = p.Accept();
    Answer(secure_again, "GET /4 HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n4");
    ExpectClosedByClient(secure_again);
  });
  const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  PassThroughIntercept intercept;
  TIdHTTP http;
  http.SetIntercept(&intercept);
  TStringStream body;
  http.Get("https://" + authority + "/1", body);
  http.Get("HTTPS://" + authority + "/2", body);
  EXPECT_TRUE(http.InterceptEnabled());
  http.Get("http://" + authority + "/3", body);
  EXPECT_FALSE(http.InterceptEnabled());
  // Taken after the plain request in spite of its name. As /3 must bypass the channel, this is
  // also where /2 ended; had it gone through, the first part compared below would hold three heads
  // instead of two.
  const size_t sent_before_plain = intercept.sent_.size();
  http.Get("https://" + authority + "/4", body);
  EXPECT_EQ(body.DataString(), "1234");
  // The plain request went around the channel; every secure one through it.
  EXPECT_EQ(intercept.sent_.substr(0, sent_before_plain),
            RequestHead("GET /1 HTTP/1.1", authority) + RequestHead("GET /2 HTTP/1.1", authority));
  EXPECT_EQ(intercept.sent_.substr(sent_before_plain), RequestHead("GET /4 HTTP/1.1", authority));
  // Attached for /1 and again for /4. The second https request is not in the list, as it reused
  // the first channel.
  EXPECT_EQ(intercept.attached_host_names_, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  http.CloseConnection();
  EXPECT_EQ(origin.Finish(), "");
}

// An intercept that could do TLS is set, but the addresses are plain, so nothing may cause the
// library to be loaded: neither setting the intercept, nor connecting, nor the requests
// themselves.
TEST(HTTPClient, PlainAddressesNeverLoadTheTlsLibrary) {
  // Each test runs in a process of its own under ctest; run alone, another test may have loaded
  // it first, and then there is nothing to check.
  const bool loaded_before = TIdTLSIntercept::LibraryLoaded();
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.Expect(RequestHead("HEAD /x HTTP/1.1", Authority(p)));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    c.Expect(RequestHead("GET /x HTTP/1.1", Authority(p)));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ExpectClosedByClient(c);
  });
  TIdTLSIntercept intercept;
  TIdHTTP http;
  http.SetIntercept(&intercept);
  TStringStream body;
  http.Head(Url(origin, "/x"));
  http.Get(Url(origin, "/x"), body);
  EXPECT_EQ(body.DataString(), "ok");
  if (!loaded_before) {
    // Loading lasts for the whole process, so the check means something only if the library was
    // absent at the start.
    EXPECT_FALSE(TIdTLSIntercept::LibraryLoaded());
  }
  http.CloseConnection();
  EXPECT_EQ(origin.Finish(), "");
}

}  // namespace
