// A download whose origin connection breaks after its header block went out, in-process against
// scripted origins: what the resumed request asks, which answers may continue the stream, and
// that the output is either the whole file or a clean prefix of it, never two versions joined.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FtpScript.h"
#include "RelayFixture.h"
#include "ScriptedPeer.h"
#include "TestUtil.h"

namespace {

using namespace testing_support;

constexpr size_t kFileSize = 2000;
constexpr size_t kBreakAt = 700;  // bytes of the body sent before the connection breaks
const std::string kTag = "\"v1-abc\"";
const std::string kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

std::string HeadBlock(const std::string& validators) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-test\r\nContent-Length: " +
         std::to_string(kFileSize) + "\r\n" + validators + "\r\n";
}

std::string Partial(int64_t first, int64_t last, int64_t total, const std::string& validators,
                    const std::string& file) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Type: application/x-test\r\nContent-Range: "
         "bytes " +
         std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total) +
         "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n" + validators + "\r\n" +
         file.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
}

class Resume : public RelayFixture {
 protected:
  Resume() : file_(PatternBytes(kFileSize, 5)) {}

  void NewTransferWithRetries(int retries) {
    Settings::TRelaySettings settings;
    settings.TimeoutMs = 1000;  // also caps each wait before an attempt at one second
    settings.Retries = retries;
    NewTransfer(settings);
  }

  // Answers HEAD and GET on the first connection with `validators`, and breaks the GET's body
  // after kBreakAt bytes (sent in two parts, so the first part has gone out to the client).
  void ServeBrokenFirst(ScriptedPeer& p, const std::string& validators, bool reset) {
    auto c = p.Accept();
    c.ReadHeaderBlock();
    c.Send(HeadBlock(validators));
    c.ReadHeaderBlock();
    c.Send(HeadBlock(validators) + file_.substr(0, 300));
    Pause(100ms);
    c.Send(file_.substr(300, kBreakAt - 300));
    Pause(100ms);
    if (reset)
      c.Reset();
    else
      c.Close();
  }

  std::string Url(const ScriptedPeer& p) { return "http://" + p.Address() + "/dir/f.bin"; }

  std::string file_;
};

// The first answer's validators and what the origin says to the resumed request decide whether
// the stream goes on. Whatever happens, the output is a prefix of the one file.
TEST_F(Resume, OnlyTheRestOfTheSameFileContinuesTheStream) {
  struct Case {
    const char* name;
    std::string validators;  // of the first answer
    // The answer to the resumed request; empty: no second connection is expected at all.
    std::function<std::string(const std::string& file)> resumed;
    bool whole;            // the output is the whole file
    std::string if_range;  // what the resumed request names
    bool reset = false;    // the first connection ends in a reset rather than a close
  } cases[] = {
      {"strong tag", "ETag: " + kTag + "\r\nLast-Modified: " + kDate + "\r\n",
       [](const std::string& f) {
         return Partial(700, 1999, 2000, "ETag: " + kTag + "\r\nLast-Modified: " + kDate + "\r\n",
                        f);
       },
       true, kTag},
      {"strong tag, reset", "ETag: " + kTag + "\r\n",
       [](const std::string& f) { return Partial(700, 1999, 2000, "ETag: " + kTag + "\r\n", f); },
       true, kTag, true},
      {"modification date only", "Last-Modified: " + kDate + "\r\n",
       [](const std::string& f) {
         return Partial(700, 1999, 2000, "Last-Modified: " + kDate + "\r\n", f);
       },
       true, kDate},
      {"weak tag: the date is the validator",
       "ETag: W/" + kTag + "\r\nLast-Modified: " + kDate + "\r\n",
       [](const std::string& f) {
         return Partial(700, 1999, 2000, "ETag: W/" + kTag + "\r\nLast-Modified: " + kDate + "\r\n",
                        f);
       },
       true, kDate},
      {"tag changed", "ETag: " + kTag + "\r\n",
       [](const std::string& f) {
         return Partial(700, 1999, 2000, "ETag: \"v2-other\"\r\n", std::string(f.size(), 'X'));
       },
       false, kTag},
      {"whole file again (200)", "ETag: " + kTag + "\r\n",
       [](const std::string& f) {
         return "HTTP/1.1 200 OK\r\nETag: \"v2\"\r\nContent-Length: " + std::to_string(f.size()) +
                "\r\n\r\n" + f;
       },
       false, kTag},
      {"range starts elsewhere", "ETag: " + kTag + "\r\n",
       [](const std::string& f) { return Partial(600, 1999, 2000, "ETag: " + kTag + "\r\n", f); },
       false, kTag},
      {"another total", "ETag: " + kTag + "\r\n",
       [](const std::string& f) {
         return Partial(700, 1999, 2500, "ETag: " + kTag + "\r\n", f + std::string(500, 'Y'));
       },
       false, kTag},
      {"not satisfiable", "ETag: " + kTag + "\r\n",
       [](const std::string&) {
         return std::string(
             "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */2000\r\n"
             "Content-Length: 0\r\n\r\n");
       },
       false, kTag},
      {"no validator", "", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    NewTransferWithRetries(3);
    std::string resumed_head;
    ScriptedPeer origin([&](ScriptedPeer& p) {
      ServeBrokenFirst(p, c.validators, c.reset);
      if (!c.resumed) {
        if (!p.NoConnection(1500ms)) throw PeerFailure("resumed although it must not be");
        return;
      }
      auto second = p.Accept(5s);
      resumed_head = second.ReadHeaderBlock();
      second.Send(c.resumed(file_));
      second.WaitClosed(3s);
    });
    FetchHttp(Url(origin));
    const bool failed = transfer_->failure.has_value();
    // Closes a kept-alive connection, which the origin waits for.
    transfer_.reset();
    const std::string out = Output();
    const auto [head, body] = SplitResponse(out);
    EXPECT_EQ(origin.Finish(), "") << c.name;
    EXPECT_NE(head.find("Content-Length: 2000\r\n"), std::string::npos) << c.name;
    if (c.whole) {
      EXPECT_TRUE(body == file_) << c.name << ": " << body.size() << " bytes";
      EXPECT_EQ(Log(), "tarnwick: " + Url(origin) + ": resumed at byte 700 (attempt 1)\n")
          << c.name;
    } else {
      EXPECT_EQ(body.size(), kBreakAt) << c.name;
      EXPECT_TRUE(body == file_.substr(0, kBreakAt)) << c.name;
      EXPECT_EQ(Log(), "") << c.name;
      EXPECT_TRUE(failed) << c.name;
    }
    if (c.resumed) {
      EXPECT_EQ(resumed_head.substr(0, resumed_head.find("\r\n")), "GET /dir/f.bin HTTP/1.1")
          << c.name;
      EXPECT_EQ(HeaderValue(resumed_head, "Range"), "bytes=700-") << c.name;
      EXPECT_EQ(HeaderValue(resumed_head, "If-Range"), c.if_range) << c.name;
    }
  }
}

// The attempts are bounded by TARNWICK_RETRIES; with 0 nothing is asked again.
TEST_F(Resume, AttemptsStopAtTheSetting) {
  for (const int retries : {0, 2}) {
    NewTransferWithRetries(retries);
    int further = 0;
    ScriptedPeer origin([&](ScriptedPeer& p) {
      ServeBrokenFirst(p, "ETag: " + kTag + "\r\n", false);
      // Every attempt gets its connection closed before any answer.
      while (!p.NoConnection(2500ms)) {
        auto c = p.Accept();
        c.ReadHeaderBlock();
        c.Close();
        ++further;
      }
    });
    FetchHttp(Url(origin));
    EXPECT_EQ(origin.Finish(30s), "");
    EXPECT_EQ(further, retries);
    EXPECT_EQ(SplitResponse(Output()).second, file_.substr(0, kBreakAt)) << retries;
    EXPECT_EQ(Log(), "");
  }
}

// A closed range the client asked for: the resumed request ends where the client's range ends,
// so the part keeps the length its header block announced.
TEST_F(Resume, ClientsClosedRangeKeepsItsEnd) {
  NewTransferWithRetries(3);
  transfer_->request.range = ParseRangeHeader("bytes=100-1099");
  std::string resumed_range;
  ScriptedPeer origin([&](ScriptedPeer& p) {
    auto c = p.Accept();
    c.ReadHeaderBlock();
    c.Send(HeadBlock("ETag: " + kTag + "\r\n"));
    const std::string get = c.ReadHeaderBlock();
    if (HeaderValue(get, "Range") != "bytes=100-1099") throw PeerFailure("GET without the range");
    const std::string part = Partial(100, 1099, 2000, "ETag: " + kTag + "\r\n", file_);
    const size_t head = part.size() - 1000;
    c.Send(part.substr(0, head + 100));
    Pause(100ms);
    c.Send(part.substr(head + 100, 200));
    Pause(100ms);
    c.Close();
    auto second = p.Accept(5s);
    resumed_range = HeaderValue(second.ReadHeaderBlock(), "Range");
    second.Send(Partial(400, 1099, 2000, "ETag: " + kTag + "\r\n", file_));
    second.WaitClosed(3s);
  });
  FetchHttp(Url(origin));
  transfer_.reset();
  EXPECT_EQ(origin.Finish(), "");
  const auto [head, body] = SplitResponse(Output());
  EXPECT_NE(head.find("Content-Range: bytes 100-1099/2000\r\n"), std::string::npos) << head;
  EXPECT_TRUE(body == file_.substr(100, 1000)) << body.size() << " bytes";
  EXPECT_EQ(resumed_range, "bytes=400-1099");
  EXPECT_EQ(Log(), "tarnwick: " + Url(origin) + ": resumed at byte 400 (attempt 1)\n");
}

// A break of the resumed answer is healed again, from the new position: each resumption that
// brought bytes starts the count anew, so one attempt per break is enough.
TEST_F(Resume, EachResumptionGoesOnFromWhereTheLastBroke) {
  NewTransferWithRetries(1);
  std::vector<std::string> ranges;
  ScriptedPeer origin([&](ScriptedPeer& p) {
    ServeBrokenFirst(p, "ETag: " + kTag + "\r\n", false);
    {
      auto c = p.Accept(5s);
      ranges.push_back(HeaderValue(c.ReadHeaderBlock(), "Range"));
      const std::string part = Partial(700, 1999, 2000, "ETag: " + kTag + "\r\n", file_);
      // Breaks after 500 more bytes of the body.
      c.Send(part.substr(0, part.size() - 1300 + 200));
      Pause(100ms);
      c.Send(part.substr(part.size() - 1300 + 200, 300));
      Pause(100ms);
      c.Reset();
    }
    auto c = p.Accept(5s);
    ranges.push_back(HeaderValue(c.ReadHeaderBlock(), "Range"));
    c.Send(Partial(1200, 1999, 2000, "ETag: " + kTag + "\r\n", file_));
    c.WaitClosed(3s);
  });
  FetchHttp(Url(origin));
  EXPECT_FALSE(transfer_->failure.has_value());
  transfer_.reset();
  EXPECT_EQ(origin.Finish(30s), "");
  EXPECT_TRUE(SplitResponse(Output()).second == file_);
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=700-", "bytes=1200-"}));
  EXPECT_EQ(Log(), "tarnwick: " + Url(origin) + ": resumed at byte 700 (attempt 1)\n" +
                       "tarnwick: " + Url(origin) + ": resumed at byte 1200 (attempt 1)\n");
}

// Reads "PORT a,b,c,d,p1,p2", agrees, and returns the port to connect to.
int AcceptPort(PeerConnection& c) {
  return ExpectPort(c, "200 PORT ok").port;
}

// The relay's login, SIZE, and an active "retr" whose data connection sends the first kBreakAt
// bytes of `file` in two parts (so the first part has gone out to the client); the data
// connection is left for the caller to break.
PeerConnection BeginBrokenRetrieve(PeerConnection& s, const std::string& file) {
  ServeRelayLogin(s);
  s.ExpectLine("SIZE /f.bin");
  s.Send("213 2000\r\n");
  s.ExpectLine("MDTM /f.bin");
  s.Send("502 MDTM not implemented.\r\n");
  const int port = AcceptPort(s);
  s.ExpectLine("retr /f.bin");
  s.Send("150 Opening BINARY mode data connection.\r\n");
  auto d = ScriptedPeer::Connect("127.0.0.1", port);
  d.Send(file.substr(0, 300));
  Pause(100ms);
  d.Send(file.substr(300, kBreakAt - 300));
  Pause(100ms);
  return d;
}

// The restarted "retr": the rest of `file` from kBreakAt, then the final reply.
void ServeRestOfFile(PeerConnection& s, const std::string& file) {
  const int port = AcceptPort(s);
  s.ExpectLine("retr /f.bin");
  s.Send("150 Opening BINARY mode data connection.\r\n");
  auto d = ScriptedPeer::Connect("127.0.0.1", port);
  d.Send(file.substr(kBreakAt));
  d.Close();
  s.Send("226 Transfer complete.\r\n");
}

// FTP: after a data connection that ended before the size, the same control connection asks
// for the size again and restarts at the byte where the data ended; a changed size or a refused
// restart ends the output short.
TEST_F(Resume, FtpRestartsOnTheSameControlConnection) {
  struct Case {
    const char* name;
    std::string final_reply;  // the broken transfer's own final reply
    std::string size_again;
    std::string rest_reply;
    bool whole;
  } cases[] = {
      {"426, then restarted", "426 Failure writing network stream.", "213 2000",
       "350 Restart position accepted (700).", true},
      {"226 although short, then restarted", "226 Transfer complete.", "213 2000",
       "350 Restart position accepted (700).", true},
      {"restart refused", "426 Failure writing network stream.", "213 2000",
       "502 REST not implemented.", false},
      {"size changed", "426 Failure writing network stream.", "213 2500", "", false},
  };
  for (const Case& c : cases) {
    NewTransferWithRetries(3);
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto s = p.Accept();
      {
        auto d = BeginBrokenRetrieve(s, file_);
        d.Close();
        s.Send(c.final_reply + "\r\n");
      }
      s.ExpectLine("SIZE /f.bin", 5s);
      s.Send(c.size_again + "\r\n");
      if (!c.rest_reply.empty()) {
        s.ExpectLine("REST 700");
        s.Send(c.rest_reply + "\r\n");
      }
      if (c.whole) ServeRestOfFile(s, file_);
      s.ExpectLine("Quit");
      s.WaitClosed();
    });
    FetchFtp("ftp://127.0.0.1/f.bin", server.Port());
    EXPECT_EQ(server.Finish(), "") << c.name;
    const std::string body = SplitResponse(Output()).second;
    if (c.whole) {
      EXPECT_TRUE(body == file_) << c.name << ": " << body.size() << " bytes";
      EXPECT_EQ(Log(), "tarnwick: ftp://127.0.0.1/f.bin: resumed at byte 700 (attempt 1)\n")
          << c.name;
      EXPECT_FALSE(transfer_->failure.has_value()) << c.name;
    } else {
      EXPECT_TRUE(body == file_.substr(0, kBreakAt)) << c.name << ": " << body.size() << " bytes";
      EXPECT_EQ(Log(), "") << c.name;
      EXPECT_TRUE(transfer_->failure.has_value()) << c.name;
    }
  }
}

// A control connection that went with the data connection: the restart comes after a new login,
// within the first attempt, whether the loss shows at once (a reset) or only when the control
// connection is used again (a 426, then a close).
TEST_F(Resume, FtpLogsInAnewWhenTheControlConnectionIsGone) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "426, then closed");
    NewTransferWithRetries(3);
    ScriptedPeer server([&](ScriptedPeer& p) {
      {
        auto s = p.Accept();
        auto d = BeginBrokenRetrieve(s, file_);
        if (reset) {
          d.Reset();
          s.Reset();
        } else {
          d.Close();
          s.Send("426 Failure writing network stream.\r\n");
          s.Close();
        }
      }
      auto s = p.Accept(5s);
      ServeRelayLogin(s);
      s.ExpectLine("SIZE /f.bin");
      s.Send("213 2000\r\n");
      s.ExpectLine("REST 700");
      s.Send("350 Restart position accepted (700).\r\n");
      ServeRestOfFile(s, file_);
      s.ExpectLine("Quit");
      s.WaitClosed();
    });
    FetchFtp("ftp://127.0.0.1/f.bin", server.Port());
    EXPECT_EQ(server.Finish(), "");
    EXPECT_TRUE(SplitResponse(Output()).second == file_);
    EXPECT_EQ(Log(), "tarnwick: ftp://127.0.0.1/f.bin: resumed at byte 700 (attempt 1)\n");
    EXPECT_FALSE(transfer_->failure.has_value());
  }
}

// A server that drops every login after the control connection went: each attempt logs in anew
// once, and when the attempts are spent the output ends short, rather than the relay logging in
// again and again within one attempt.
TEST_F(Resume, FtpGivesUpWhenEveryLoginAnewFails) {
  constexpr int kRetries = 2;
  NewTransferWithRetries(kRetries);
  int logins_anew = 0;
  ScriptedPeer server([&](ScriptedPeer& p) {
    {
      auto s = p.Accept();
      auto d = BeginBrokenRetrieve(s, file_);
      d.Reset();
      s.Reset();
    }
    // Each new connection is closed before its greeting; a few more than the attempts are
    // counted, so that a relay that keeps trying shows.
    while (logins_anew < kRetries + 3 && !p.NoConnection(2s)) {
      p.Accept().Close();
      ++logins_anew;
    }
  });
  FetchFtp("ftp://127.0.0.1/f.bin", server.Port());
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(logins_anew, kRetries);
  EXPECT_TRUE(SplitResponse(Output()).second == file_.substr(0, kBreakAt));
  EXPECT_EQ(Log(), "");
  EXPECT_TRUE(transfer_->failure.has_value());
}

}  // namespace
