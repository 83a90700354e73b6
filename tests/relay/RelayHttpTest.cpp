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
#include "sockets/IdAntiFreeze.h"

namespace {

using namespace testing_support;

// Builds a complete reply; `headers` must bring its own line ends. Reply("200 OK", "", "abc")
// gives the status line, "Content-Length: 3", a blank line and "abc". An empty body still
// announces a length of 0, which many HEAD replies below do. The output then carries the length of
// the GET reply, so a HEAD answer of 0 does no harm there.
std::string Reply(const std::string& status, const std::string& headers, const std::string& body,
                  bool with_length = true) {
  std::string r = "HTTP/1.1 " + status + "\r\n" + headers;
  // Switched off where `headers` already has a length, or where a reply must go out without one;
  // otherwise the line would appear twice.
  if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// The header block of a relayed file: type, length when framed, the file's name.
std::string FileHead(const std::string& type, std::optional<int64_t> length,
                     const std::string& name) {
  // The type line is written even when the type is empty, which is what a file without a known
  // type is expected to get.
  std::string h = "Content-Type: " + type + "\r\n";
  // A body that is chunked or ends with the connection has no length known when the header block
  // goes out, so callers pass nullopt and the line is absent.
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  // The name goes in unescaped, so this helper suits only names that are plain inside quotes; the
  // tests on file names spell out the whole line instead.
  if (!name.empty()) h += "Content-Disposition: inline; filename=\"" + name + "\"\r\n";
  return h + kGuardLines + "\r\n";
}

// Reads one request head and checks its request line.
void ExpectRequest(PeerConnection& c, const std::string& request_line) {
  std::string head = c.ReadHeaderBlock();
  // If the head held no line end, find() would give npos and substr() the whole text, so the
  // mismatch message would still show what came.
  std::string first = head.substr(0, head.find("\r\n"));
  if (first != request_line)
    throw PeerFailure("expected request line \"" + request_line + "\", got \"" + first + "\"");
}

// Fixture for tests that write out the origin's side as a script. A test gets its output through
// Run(), and one that fetches several times calls NewTransfer() in between so that each fetch
// starts afresh.
class RelayHttp : public RelayFixture {
 protected:
  std::string Run(const std::string& url) {
    // The result is 0 for error pages as well, since the tests of refused and failed requests also
    // come through here. A failure therefore has to be recognised from the output, not from this
    // value.
    EXPECT_EQ(FetchHttp(url), 0);
    return Output();
  }
};

TEST_F(RelayHttp, HeadThenGetOnOneConnection) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    // There is a single Accept() in this script, so the GET must arrive on the connection that
    // carried the HEAD.
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /p/d.html?q=1 HTTP/1.1");
    // A HEAD answer announces the length of the file but carries no body. The 5 is given by hand
    // because the body passed here is empty and would be counted as 0.
    c.Send(
        Reply("200 OK", "Content-Type: text/html; charset=x\r\nContent-Length: 5\r\n", "", false));
    ExpectRequest(c, "GET /p/d.html?q=1 HTTP/1.1");
    c.Send(Reply("200 OK", "Content-Type: text/html; charset=x\r\n", "hello"));
    c.WaitClosed();
  });
  // The query belongs to the request line but not to the file name: the output names the file
  // "d.html".
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/p/d.html?q=1";
  EXPECT_EQ(Run(url), FileHead("text/html; charset=x", 5, "d.html") + "hello");
  // The script stays in WaitClosed() until the relay's side closes. Destroying the transfer closes
  // the kept connection, so this has to come before Finish() is asked for the script's result.
  transfer_.reset();
  EXPECT_EQ(origin.Finish(), "");
}

TEST_F(RelayHttp, FramingsAndMissingContentType) {
  // Each case pairs a HEAD reply with a GET reply and gives the exact output. In the chunked one,
  // "5;x=y" is a chunk of five bytes with an extension and "6" brings " world"; extension, sizes
  // and trailer are all left out of the output. In the last one the GET names no type, so the type
  // comes from the HEAD, with its lone carriage return removed and the rest kept on one line.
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
    // A fresh transfer for each case, so that neither output nor connection state carries over
    // from the one before.
    NewTransfer();
    // The script refers to the loop's case, which stays valid because Finish() is called within
    // the same turn of the loop.
    ScriptedPeer origin([&c](ScriptedPeer& p) {
      auto a = p.Accept();
      ExpectRequest(a, "HEAD /f HTTP/1.1");
      a.Send(c.head_reply);
      // The origin may close after HEAD (Connection: close); GET then comes on a new connection.
      if (c.head_reply.find("Connection: close") != std::string::npos) {
        a.Close();
        // The new connection takes the place of the old one in `a`, so the GET steps below are the
        // same for both paths.
        a = p.Accept();
      }
      ExpectRequest(a, "GET /f HTTP/1.1");
      a.Send(c.get_reply);
      // rfind() with position 0 tests for a prefix. The HTTP/1.0 reply has neither length nor
      // chunks, so only closing the connection marks the end of its body; the other replies end by
      // themselves and the relay is left to close.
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
      // The script goes straight from this answer to waiting for the close: after a refused HEAD
      // no GET is expected.
      c.Send(Reply("404 Not Found", "", ""));
      c.WaitClosed();
    });
    std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/x";
    EXPECT_EQ(Run(url), Pages::HttpInformationError(404, url, "404 Not Found"));
    // Closing the client's connection is enough to let the script out of WaitClosed(); the
    // transfer itself can stay.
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
      // The reason phrase is unusual on purpose. It must reach the page as the origin wrote it,
      // while the Status line checked below carries the standard phrase for 410.
      c.Send(Reply("410 Whatever The Origin Says", "", "gone"));
      c.WaitClosed();
    });
    std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/y";
    EXPECT_EQ(Run(url), Pages::HttpFileError(410, url, "410 Whatever The Origin Says"));
    // The match has to be at position 0, so this also proves that nothing of the header block
    // staged after the HEAD came out ahead of the page.
    EXPECT_EQ(Output().rfind("Status: 410 Gone\r\n", 0), 0u);
    transfer_->IdHTTP1->CloseConnection();
    EXPECT_EQ(origin.Finish(), "");
  }
  // Nobody listening: the information page with an empty result.
  {
    NewTransfer();
    // With no answer at all there is no status text to show, hence the empty string and the
    // relay's own 502.
    std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/z";
    EXPECT_EQ(Run(url), Pages::HttpInformationError(502, url, ""));
  }
}

TEST_F(RelayHttp, AddressWithLineBreakIsRefusedBeforeAnythingIsSent) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    // The script succeeds when 300 ms pass without a connection. Refusing the address only after
    // connecting would already fail here.
    if (!p.NoConnection(300ms)) throw PeerFailure("the relay connected");
  });
  // The line break sits in the path. Sent unchanged, it would end the request line early and turn
  // the rest into a header line of its own.
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/a\r\nX-Injected: 1";
  EXPECT_EQ(Run(url), Pages::HttpInformationError(400, url, ""));
  EXPECT_EQ(origin.Finish(), "");
}

TEST_F(RelayHttp, RedirectsKeepThePortAndResolveOnBothPaths) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    // All five requests must come over this one connection. The Location values name no host or
    // port, so a redirect that lost the origin's port would never get back here.
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /a/b.html HTTP/1.1");
    c.Send(Reply("302 Found", "Location: /new\r\n", ""));
    ExpectRequest(c, "HEAD /new HTTP/1.1");
    c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
    ExpectRequest(c, "GET /new HTTP/1.1");
    // "../c/d.txt" is resolved against /new, which already lies at the root, so ".." has nothing
    // to remove and the result is /c/d.txt.
    c.Send(Reply("301 Moved", "Location: ../c/d.txt\r\n", "moved"));
    // A redirected GET starts over with a HEAD for the new address. That is why the expected type
    // is "text/x" from this second HEAD and not "text/plain" from the first.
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
  // Counted inside the script and read by the test, hence atomic.
  std::atomic<int> heads{0};
  ScriptedPeer origin([&heads](ScriptedPeer& p) {
    auto c = p.Accept();
    for (;;) {
      try {
        // The failed read is the normal way out of this loop: once the relay stops following
        // redirects, no further request head arrives.
        c.ReadHeaderBlock(2s);
      } catch (const PeerFailure&) {
        return;  // the relay gave up and closed
      }
      ++heads;
      c.Send(Reply("302 Found", "Location: /loop\r\n", ""));
      // Ends the script if the relay should follow redirects without limit, so the test fails
      // instead of running on.
      if (heads > 100) throw PeerFailure("no bound on redirects");
    }
  });
  transfer_->IdHTTP1->RedirectMaximum = 3;
  std::string base = "http://127.0.0.1:" + std::to_string(origin.Port());
  // The page names the last address reached, /loop, not the one asked for, along with the origin's
  // last status text.
  EXPECT_EQ(Run(base + "/start"), Pages::HttpInformationError(502, base + "/loop", "302 Found"));
  transfer_.reset();
  EXPECT_EQ(origin.Finish(), "");
  // A maximum of 3 gives four requests: the HEAD for /start and one for each of the three
  // redirects followed. The count is read after Finish(), when the script has ended.
  EXPECT_EQ(heads, 4);
}

TEST_F(RelayHttp, FailedRequestAfterARedirectIsNotTakenForAnotherRedirect) {
  // A port where nobody listens, so the request that follows the redirect fails without any reply.
  int closed_port = FreePort();
  std::string target = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  ScriptedPeer origin([&](ScriptedPeer& p) {
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /start HTTP/1.1");
    c.Send(Reply("302 Found", "Location: " + target + "\r\n", ""));
    // No reset comes before Finish() in this test: the relay has to drop this connection itself
    // when it turns to the other port.
    c.WaitClosed();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/start";
  // The earlier 302 must not linger as the result of the failed request. The page therefore names
  // the redirect's target and has an empty status text.
  EXPECT_EQ(Run(url), Pages::HttpInformationError(502, target, ""));
  EXPECT_EQ(origin.Finish(), "");
}

TEST_F(RelayHttp, KeptAliveConnectionClosedAfterHeadStillDeliversTheBody) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /f HTTP/1.1");
    c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
    c.Close();  // no "Connection: close": the relay only finds out when it sends the GET
    // The GET must be sent again on a second connection, and its body must appear in the output
    // once.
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

// A kept-alive connection costs no wait: the relay looks for a close only when it is about to use
// the connection again, without waiting, and after its last exchange not at all. A server that
// closes after its HEAD answer, at once or while the GET is on its way, gets the GET again on a
// new connection: the output is the same in every case.
TEST_F(RelayHttp, KeptAliveConnectionsCostNoIdleWait) {
  // What the origin does after the HEAD. The script below branches on it, and the last value also
  // decides which output is expected.
  enum class After { kKeeps, kClosesAtOnce, kClosesOnTheGet, kRefuses };
  const struct Case {
    const char* name;
    After after;
  } cases[] = {
      {"server keeps the connection", After::kKeeps},
      {"server closes right after its HEAD answer", After::kClosesAtOnce},
      {"server closes when the GET has come", After::kClosesOnTheGet},
      {"HEAD refused", After::kRefuses},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    NewTransfer();
    // An idle hook whose every wait for data runs in one slice gets a turn only from a wait that
    // ran out of time: a wait that could change nothing.
    TIdAntiFreeze hook;
    hook.IdleTimeOut = 60000;
    ScriptedPeer origin([&](ScriptedPeer& p) {
      auto c = p.Accept();
      ExpectRequest(c, "HEAD /f HTTP/1.1");
      if (tc.after == After::kRefuses) {
        c.Send(Reply("404 Not Found", "", ""));
        c.WaitClosed();
        return;
      }
      c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
      // Here the GET is read and left unanswered. The same request line is then expected a second
      // time on the new connection.
      if (tc.after == After::kClosesOnTheGet) ExpectRequest(c, "GET /f HTTP/1.1");
      if (tc.after != After::kKeeps) {
        c.Close();
        c = p.Accept();
      }
      ExpectRequest(c, "GET /f HTTP/1.1");
      c.Send(Reply("200 OK", "", "the body"));
      c.WaitClosed();
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f";
    // The count is shared by the whole class and keeps running, so only the difference across the
    // fetch says anything.
    const int turns = TIdAntiFreeze::PumpCount();
    EXPECT_EQ(Run(url), tc.after == After::kRefuses
                            ? Pages::HttpInformationError(404, url, "404 Not Found")
                            : FileHead("text/plain", 8, "f") + "the body");
    // Compared before the transfer is destroyed, so the check covers the fetch alone.
    EXPECT_EQ(TIdAntiFreeze::PumpCount(), turns);
    transfer_.reset();
    EXPECT_EQ(origin.Finish(), "");
  }
}

TEST_F(RelayHttp, BodyIsRelayedWhileItArrives) {
  const std::string body = PatternBytes(1 << 20);
  // The first 256 KiB of a 1 MiB body.
  const size_t first_part = 256 * 1024;
  ScriptedPeer origin([&](ScriptedPeer& p) {
    auto c = p.Accept();
    ExpectRequest(c, "HEAD /big HTTP/1.1");
    c.Send(Reply("200 OK", "Content-Type: application/octet-stream\r\n", ""));
    ExpectRequest(c, "GET /big HTTP/1.1");
    // The full length is announced first, so the relay knows that more is to come after the first
    // part and cannot take the pause for the end.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.Send(body.substr(0, first_part));
    // The rest is held back until most of the first part has reached the output.
    for (int i = 0; i < 1000 && OutputSize() < first_part / 2; ++i) Pause(10ms);
    // The wait lasts up to 1000 times 10 ms, about ten seconds, for 128 KiB of output. Half is
    // enough: a relay that gathered the whole body first would show none of it by then.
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

namespace {

using namespace testing_support;

// Answers HEAD with `head_reply` and, when `get_reply` is set, the GET with it; keeps the GET's
// request head for the test to look at.
class RelayHttpDownload : public RelayFixture {
 protected:
  // Runs one fetch against an origin of its own and returns the output. Unlike the scripts above
  // it does not check request lines; it keeps the heads for the caller. A `get_reply` of nullopt
  // means that no GET is expected, and the script then only waits for the close.
  std::string Fetch(const std::string& path, const std::string& head_reply,
                    std::optional<std::string> get_reply) {
    ScriptedPeer origin([&](ScriptedPeer& p) {
      auto c = p.Accept();
      head_request_ = c.ReadHeaderBlock();
      c.Send(head_reply);
      if (!get_reply) {
        c.WaitClosed();
        return;
      }
      get_request_ = c.ReadHeaderBlock();
      c.Send(*get_reply);
      c.WaitClosed();
    });
    // Kept in a member because the port differs from run to run, and the expected error pages
    // contain the full address.
    url_ = "http://127.0.0.1:" + std::to_string(origin.Port()) + path;
    EXPECT_EQ(FetchHttp(url_), 0);
    // Must precede Finish(), as the script is waiting for this close.
    transfer_->IdHTTP1->CloseConnection();
    EXPECT_EQ(origin.Finish(), "");
    return Output();
  }
  // Set by Fetch(), so read them only after it. `get_request_` is not cleared when no GET is
  // expected and then still holds the head of an earlier fetch.
  std::string url_, head_request_, get_request_;
};

// Announces ten bytes without sending them, matching the ten digits that the GET replies use as
// the file.
const std::string kHeadOk =
    Reply("200 OK", "Content-Type: a/b\r\nContent-Length: 10\r\n", "", false);

TEST_F(RelayHttpDownload, FileNamesFromTheAddressOrTheOrigin) {
  struct Case {
    const char* name;
    std::string path;
    // Extra lines for the GET reply. A name given there replaces the one from the address:
    // /download?id=7 yields the origin's name, not "download". The extended form wins over the
    // plain "fallback", and "attachment" always turns into "inline" in these cases.
    std::string get_headers;
    // The last path segment is split off before decoding, so %2F does not cut the name. Quote,
    // backslash, slash, CR and LF then each become "_", which makes a_b_c_d__X.txt. Non-ASCII
    // characters become one "_" each in the plain name, so two give "__.txt", and a second,
    // percent-encoded name keeps them.
    std::string disposition;  // "" for no line
  } cases[] = {
      {"plain", "/dir/report.pdf?x=1#frag", "", "inline; filename=\"report.pdf\""},
      {"percent-encoded", "/a%20b%2Bc.txt", "", "inline; filename=\"a b+c.txt\""},
      {"non-ASCII", "/%E6%97%A5%E6%9C%AC.txt", "",
       "inline; filename=\"__.txt\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt"},
      {"hostile characters", "/a%22b%5Cc%2Fd%0D%0AX.txt", "",
       "inline; filename=\"a_b_c_d__X.txt\""},
      {"the origin's own name", "/download?id=7",
       "Content-Disposition: attachment; filename=\"the \\\"real\\\" name.zip\"\r\n",
       "inline; filename=\"the _real_ name.zip\""},
      {"the origin's extended name", "/x.bin",
       "Content-Disposition: attachment; filename=\"fallback\"; "
       "filename*=UTF-8''na%C3%AFve.txt\r\n",
       "inline; filename=\"na_ve.txt\"; filename*=UTF-8''na%C3%AFve.txt"},
      {"trailing slash", "/dir/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTransfer();
    std::string out = Fetch(c.path, kHeadOk, Reply("200 OK", c.get_headers, "0123456789"));
    std::string expected = "Content-Type: a/b\r\nContent-Length: 10\r\n";
    // An address ending in a slash has no last segment, and then the whole line is left out rather
    // than sent with an empty name.
    if (!c.disposition.empty()) expected += "Content-Disposition: " + c.disposition + "\r\n";
    EXPECT_EQ(out, expected + kGuardLines + "\r\n0123456789");
  }
}

TEST_F(RelayHttpDownload, ClientRanges) {
  // A 206 is accepted only if its Content-Range makes sense. 4-9 means 9 - 4 + 1 = 6 bytes, so a
  // length of 3 beside it leads to 502, as does the unreadable "4-x". For the chunked part no
  // length is given, and the output's 2 is worked out from 2-3. An origin that ignores the range
  // answers 200, and the whole file is relayed as such.
  struct Case {
    const char* name;
    std::string range;      // the client's header value
    std::string sent;       // the Range line the GET must carry, "" for none
    std::string get_reply;  // the origin's answer
    std::string output;     // "" + the url-dependent page is checked below when status >= 400
    // 0 means that `output` is compared in full; otherwise this is the status the error page must
    // begin with.
    int page_status;
  } cases[] = {
      {"open range relayed as 206", "bytes=4-", "Range: bytes=4-",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\n"
       "456789",
       "Status: 206 Partial Content\r\nContent-Type: a/b\r\nContent-Length: 6\r\n"
       "Content-Range: bytes 4-9/10\r\nContent-Disposition: inline; filename=\"f\"\r\n" +
           kGuardLines + "\r\n456789",
       0},
      {"closed range, chunked part", "bytes=2-3", "Range: bytes=2-3",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-3/10\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n23\r\n0\r\n\r\n",
       "Status: 206 Partial Content\r\nContent-Type: a/b\r\nContent-Length: 2\r\n"
       "Content-Range: bytes 2-3/10\r\nContent-Disposition: inline; filename=\"f\"\r\n" +
           kGuardLines + "\r\n23",
       0},
      {"range ignored by the origin", "bytes=4-", "Range: bytes=4-",
       Reply("200 OK", "", "0123456789"),
       "Content-Type: a/b\r\nContent-Length: 10\r\nContent-Disposition: inline; "
       "filename=\"f\"\r\n" +
           kGuardLines + "\r\n0123456789",
       0},
      {"not satisfiable", "bytes=99-", "Range: bytes=99-",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: "
       "0\r\n\r\n",
       "", 416},
      {"malformed Content-Range", "bytes=4-", "Range: bytes=4-",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-x/10\r\nContent-Length: 6\r\n\r\n"
       "456789",
       "", 502},
      {"Content-Range that disagrees with the length", "bytes=4-", "Range: bytes=4-",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 3\r\n\r\n"
       "456",
       "", 502},
      {"several ranges are not passed on", "bytes=1-2,4-5", "", Reply("200 OK", "", "0123456789"),
       "Content-Type: a/b\r\nContent-Length: 10\r\nContent-Disposition: inline; "
       "filename=\"f\"\r\n" +
           kGuardLines + "\r\n0123456789",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTransfer();
    // For "bytes=1-2,4-5" the parser returns nothing, so the transfer has no range and the GET
    // asks for the whole file.
    transfer_->request.range = ParseRangeHeader(c.range);
    std::string out = Fetch("/f", kHeadOk, c.get_reply);
    // The HEAD asks about the whole file; the range belongs to the GET alone.
    EXPECT_EQ(head_request_.find("Range:"), std::string::npos) << "HEAD carried the range";
    if (c.sent.empty())
      EXPECT_EQ(get_request_.find("Range:"), std::string::npos) << get_request_;
    else
      EXPECT_NE(get_request_.find("\r\n" + c.sent + "\r\n"), std::string::npos) << get_request_;
    if (c.page_status == 0) {
      EXPECT_EQ(out, c.output);
    } else {
      // The space after the number makes the match cover the complete status code.
      EXPECT_EQ(out.rfind("Status: " + std::to_string(c.page_status) + " ", 0), 0u) << out;
      EXPECT_NE(out.find("Tarnwick 1.10"), std::string::npos) << out;
    }
  }
}

// What download tools go by passes through: a suffix range and the client's If-Range go to the
// origin as the client wrote them, and the origin's validators and range support come back, on
// a part, a whole file and a HEAD; a range beyond the file tells the file's length.
TEST_F(RelayHttpDownload, RangesAndValidatorsPassThrough) {
  // These lines are expected back unchanged and in this order, between the file's name and the
  // guard lines.
  const std::string validators =
      "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\nETag: \"v1\"\r\nAccept-Ranges: bytes\r\n";
  NewTransfer();
  // A suffix range: the last 4 of 10 bytes, which are bytes 6 to 9. The relay passes it on as a
  // suffix and does not work out the positions itself.
  transfer_->request.range = ParseRangeHeader("bytes=-4");
  transfer_->request.if_range = "\"v1\"";
  EXPECT_EQ(Fetch("/f", kHeadOk,
                  "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 6-9/10\r\n" + validators +
                      "Content-Length: 4\r\n\r\n6789"),
            "Status: 206 Partial Content\r\nContent-Type: a/b\r\nContent-Length: 4\r\n"
            "Content-Range: bytes 6-9/10\r\nContent-Disposition: inline; filename=\"f\"\r\n" +
                validators + kGuardLines + "\r\n6789");
  EXPECT_NE(get_request_.find("\r\nRange: bytes=-4\r\n"), std::string::npos) << get_request_;
  EXPECT_NE(get_request_.find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << get_request_;

  // Without a range no If-Range goes out: alone it means nothing.
  NewTransfer();
  transfer_->request.if_range = "\"v1\"";
  EXPECT_EQ(Fetch("/f", kHeadOk, Reply("200 OK", validators, "0123456789")),
            "Content-Type: a/b\r\nContent-Length: 10\r\nContent-Disposition: inline; "
            "filename=\"f\"\r\n" +
                validators + kGuardLines + "\r\n0123456789");
  EXPECT_EQ(get_request_.find("If-Range"), std::string::npos) << get_request_;

  NewTransfer();
  // Here the HEAD reply has no length, so the expected block has none either; no figure is made up
  // for it.
  transfer_->request.head_only = true;
  EXPECT_EQ(
      Fetch("/f", Reply("200 OK", "Content-Type: a/b\r\n" + validators, "", false), std::nullopt),
      "Content-Type: a/b\r\nContent-Disposition: inline; filename=\"f\"\r\n" + validators +
          kGuardLines + "\r\n");

  NewTransfer();
  transfer_->request.range = ParseRangeHeader("bytes=99-");
  const std::string out =
      Fetch("/f", kHeadOk,
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\n"
            "Content-Length: 0\r\n\r\n");
  Pages::TPage page = Pages::HttpFileError(416, url_, "416 Range Not Satisfiable");
  page.content_range = "bytes */10";
  EXPECT_EQ(out, page.Text(Pages::TLanguage::kJapanese));
  EXPECT_NE(out.find("\r\nContent-Range: bytes */10\r\n"), std::string::npos) << out;
}

TEST_F(RelayHttpDownload, HeadRequestGetsTheHeaderBlockAlone) {
  NewTransfer();
  transfer_->request.head_only = true;
  // The length comes from the HEAD reply here, because no GET is made that could supply one.
  EXPECT_EQ(Fetch("/f.iso", kHeadOk, std::nullopt),
            "Content-Type: a/b\r\nContent-Length: 10\r\n"
            "Content-Disposition: inline; filename=\"f.iso\"\r\n" +
                kGuardLines + "\r\n");
  // A failure still gets its status.
  NewTransfer();
  transfer_->request.head_only = true;
  // The page is the same one that a full request gets for a refused HEAD.
  std::string out = Fetch("/gone", Reply("404 Not Found", "", "", true), std::nullopt);
  EXPECT_EQ(out, Pages::HttpInformationError(404, url_, "404 Not Found"));
}

TEST_F(RelayHttpDownload, FailuresAreLoggedOnceWithTheirStep) {
  NewTransfer();
  Fetch("/y", kHeadOk, Reply("404 Not Found", "", "gone"));
  // ASSERT rather than EXPECT, as the lines below read through the optional.
  ASSERT_TRUE(transfer_->failure.has_value());
  EXPECT_EQ(transfer_->failure->address, url_);
  // The HEAD succeeded, so the failure belongs to the second step.
  EXPECT_EQ(transfer_->failure->step, "get");
  EXPECT_EQ(transfer_->failure->reason, "404 Not Found");
  // A relay that succeeds leaves nothing to log.
  NewTransfer();
  Fetch("/y", kHeadOk, Reply("200 OK", "", "0123456789"));
  EXPECT_FALSE(transfer_->failure.has_value());
}

TEST(RangeHeader, OnlyOnePlainByteRangeCounts) {
  // Unit case and outer blanks do not matter, but a blank inside the range does. 3000000000 shows
  // that positions go beyond 32 bits. The nineteen-digit value is refused although it would still
  // fit a signed 64-bit integer, so the parser's limit is lower than that type's.
  struct Case {
    const char* value;
    // `last` stays empty for an open range. Both are empty for refused values and for the suffix
    // "bytes=-0".
    std::optional<int64_t> first, last;
    bool valid;
  } cases[] = {
      {"bytes=0-", 0, std::nullopt, true},
      {"bytes=100-", 100, std::nullopt, true},
      {"bytes=5-9", 5, 9, true},
      {"BYTES=5-5", 5, 5, true},
      {" bytes=3000000000- ", 3000000000LL, std::nullopt, true},
      {"bytes=-0", {}, {}, true},
      {"bytes=9-5", {}, {}, false},
      {"bytes=1-2,4-5", {}, {}, false},
      {"bytes=a-", {}, {}, false},
      {"items=1-", {}, {}, false},
      {"bytes=1234567890123456789-", {}, {}, false},
      {"bytes=1 -2", {}, {}, false},
      {"", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ParseRangeHeader(c.value);
    ASSERT_EQ(r.has_value(), c.valid);
    if (!r) continue;
    // A suffix range has no first position to compare. For "bytes=-0" the test only requires that
    // it parses; whether it can be met is up to Within().
    if (!c.first) continue;
    EXPECT_EQ(r->first, *c.first);
    EXPECT_EQ(r->last, c.last);
  }
}

// Where a range lies in a file, and how it goes to an origin.
TEST(RangeHeader, SpansWithinAFile) {
  struct Case {
    const char* value;
    int64_t size;
    // First and last byte, both inclusive, or nullopt when no byte of the file is meant. With size
    // 10, "4-99" is cut to 4-9, "-3" starts at 10 - 3 = 7, and "-30" covers the whole file from 0.
    // "10-" starts just past the end, "-0" asks for nothing, and an empty file has no span for
    // either form.
    std::optional<std::pair<int64_t, int64_t>> span;
  } cases[] = {
      {"bytes=0-", 10, std::pair<int64_t, int64_t>{0, 9}},
      {"bytes=4-5", 10, std::pair<int64_t, int64_t>{4, 5}},
      {"bytes=4-99", 10, std::pair<int64_t, int64_t>{4, 9}},
      {"bytes=9-", 10, std::pair<int64_t, int64_t>{9, 9}},
      {"bytes=10-", 10, std::nullopt},
      {"bytes=-3", 10, std::pair<int64_t, int64_t>{7, 9}},
      {"bytes=-30", 10, std::pair<int64_t, int64_t>{0, 9}},
      {"bytes=-0", 10, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto range = ParseRangeHeader(c.value);
    // Parsing succeeds even for ranges that the file cannot satisfy; the size enters only with
    // Within().
    ASSERT_TRUE(range.has_value());
    // The text must come back exactly as written, since this is the form in which a range goes to
    // an origin. Values in this table therefore need the plain spelling, without outer blanks or
    // capitals.
    EXPECT_EQ(range->Text(), c.value);
    const auto span = range->Within(c.size);
    ASSERT_EQ(span.has_value(), c.span.has_value());
    if (span) {
      EXPECT_EQ(std::make_pair(span->first, span->last), *c.span);
    }
  }
}

}  // namespace
