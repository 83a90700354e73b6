// The caps an owner puts on each request, through the built program against scripted origins:
// TARNWICK_MAX_SIZE refuses a file known to be longer with the 403 page before any byte, and
// cuts one of unknown length (a chunked body, an FTP file without SIZE, a listing) at the cap;
// TARNWICK_MAX_TIME bounds the whole request, with the 504 page before the header block and a
// short response after it. Each ends with one log line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "FtpScript.h"
#include "ScriptedPeer.h"
#include "TestUtil.h"
#include "relay/Pages.h"
#include "relay/Settings.h"
#include "support/IdResourceStrings.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kOneKiB = {{"TARNWICK_MAX_SIZE", "1K"}};

std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// An HTTP origin that answers a HEAD with `head` and a GET with `head` and `body`, on as many
// connections as the relay opens, until it has answered a GET (or the HEAD, when that is all
// the relay asks).
class FileOrigin {
 public:
  FileOrigin(const std::string& head, const std::string& body, bool head_only = false)
      : peer_([head, body, head_only](ScriptedPeer& p) {
          for (bool done = false; !done;) {
            PeerConnection c = p.Accept();
            for (;;) {
              const std::string request = c.ReadHeaderBlock();
              const bool get = request.rfind("GET", 0) == 0;
              c.Send(head + (get ? body : ""));
              done = get || head_only;
              if (done) break;
            }
            c.WaitClosed();
          }
        }) {}
  std::string Url() const { return "http://" + peer_.Address() + "/f.bin"; }
  std::string Finish() { return peer_.Finish(); }

 private:
  ScriptedPeer peer_;
};

std::string LogLine(const std::string& address, const std::string& step,
                    const std::string& reason) {
  return "tarnwick: " + address + ": " + step + ": " + reason + "\n";
}

TEST(RelayCaps, AnHttpFileLongerThanTheCapIsRefusedBeforeAnyByte) {
  const std::string over = "the file's 1025 bytes are more than TARNWICK_MAX_SIZE (1024 bytes)";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    size_t length;
    bool refused;
  } cases[] = {
      {"one byte over", kOneKiB, 1025, true},
      {"a client's HEAD", {{"TARNWICK_MAX_SIZE", "1024"}, {"REQUEST_METHOD", "HEAD"}}, 1025, true},
      {"no cap", {}, 1025, false},
      {"as long as the cap, written in any letter case",
       {{"TARNWICK_MAX_SIZE", "1k"}},
       1024,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool head_only = c.env.count("REQUEST_METHOD") > 0;
    const std::string body = PatternBytes(c.length);
    FileOrigin origin("HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: " +
                          std::to_string(c.length) + "\r\n\r\n",
                      body, head_only);
    RelayRun run;
    run.query_string = origin.Url();
    run.extra_env = c.env;
    const RunResult r = RunRelay(run);
    if (c.refused) {
      const std::string refused(IdResourceStrings::RSTargetRefused);
      const Pages::TPage page = head_only ? Pages::HttpInformationError(403, origin.Url(), refused)
                                          : Pages::HttpFileError(403, origin.Url(), refused);
      EXPECT_EQ(r.out, std::string(page));
      EXPECT_EQ(r.err, LogLine(origin.Url(), head_only ? "head" : "get", over));
    } else {
      EXPECT_EQ(SplitResponse(r.out).second, body);
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(origin.Finish(), "");
  }
}

// The part a client asks for counts, not the whole file.
TEST(RelayCaps, APartWithinTheCapOfALongerFileIsRelayed) {
  const std::string part = PatternBytes(100);
  FileOrigin origin(
      "HTTP/1.1 206 Partial Content\r\nContent-Type: a/b\r\nContent-Length: 100\r\n"
      "Content-Range: bytes 0-99/5000\r\nETag: \"v\"\r\n\r\n",
      part);
  RelayRun run;
  run.query_string = origin.Url();
  run.extra_env = {{"TARNWICK_MAX_SIZE", "1K"}, {"HTTP_RANGE", "bytes=0-99"}};
  const RunResult r = RunRelay(run);
  EXPECT_EQ(SplitResponse(r.out).first.rfind("Status: 206 Partial Content\r\n", 0), 0u) << r.out;
  EXPECT_EQ(SplitResponse(r.out).second, part);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(origin.Finish(), "");
}

TEST(RelayCaps, ABodyOfUnknownLengthIsCutAtTheCap) {
  const std::string body = PatternBytes(3000);
  FileOrigin origin("HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n",
                    Chunked(body));
  const RunResult r = RunRelay(origin.Url(), 30s, kOneKiB);
  const auto [head, relayed] = SplitResponse(r.out);
  EXPECT_EQ(head, "Content-Type: a/b\r\nContent-Disposition: inline; filename=\"f.bin\"\r\n" +
                      kGuardLines + "\r\n");
  EXPECT_EQ(relayed, body.substr(0, 1024));
  EXPECT_EQ(r.err, LogLine(origin.Url(), "get", "cut at TARNWICK_MAX_SIZE (1024 bytes)"));
  EXPECT_EQ(origin.Finish(), "");
}

// An FTP conversation up to the file's size and date; `size_reply` answers SIZE.
void ServeUpToSize(PeerConnection& c, const std::string& size_reply) {
  ServeLogin(c, "anonymous", Settings::AnonymousFtpPassword());
  c.ExpectLine("SIZE /pub/f.bin");
  FtpReply(c, size_reply);
  c.ExpectLine("MDTM /pub/f.bin");
  FtpReply(c, "502 MDTM not implemented.");
}

// Whatever the relay still says before it logs out, then the logout.
void ServeLogout(PeerConnection& c) {
  while (c.ReadLine().rfind("Quit", 0) != 0) {
  }
  FtpReply(c, "221 bye");
  c.WaitClosed();
}

TEST(RelayCaps, FtpFilesAndListingsKeepToTheCap) {
  // Lines as a listing has them, so that the listing's line ends change nothing.
  std::string data;
  for (int i = 0; data.size() < 3000; ++i)
    data += "-rw-r--r-- 1 ftp ftp 0 Jan 1 00:00 file" + std::to_string(i) + "\r\n";
  {
    // SIZE tells: the 403 page, and no data connection.
    ScriptedPeer server([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      ServeUpToSize(c, "213 5000");
      ServeLogout(c);
    });
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pub/f.bin";
    const RunResult r = RunRelay(url, 30s, kOneKiB);
    EXPECT_EQ(r.out, std::string(Pages::FtpFileError(403, url)));
    EXPECT_EQ(r.err, LogLine(url, "size",
                             "the file's 5000 bytes are more than TARNWICK_MAX_SIZE (1024 bytes)"));
    EXPECT_EQ(server.Finish(), "");
  }
  // Without SIZE the file, and a listing always, are cut at the cap.
  for (const bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "listing" : "file without SIZE");
    ScriptedPeer server([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      if (listing) {
        ServeLogin(c, "anonymous", Settings::AnonymousFtpPassword());
        c.ExpectLine("CWD /pub");
        FtpReply(c, "250 ok");
        c.ExpectLine("type A");
        FtpReply(c, "200 ok");
      } else {
        ServeUpToSize(c, "550 SIZE not allowed in ASCII mode.");
      }
      const FtpAddress to = ExpectPort(c);
      c.ExpectLine(listing ? "list" : "retr /pub/f.bin");
      FtpReply(c, "150 here it comes");
      PeerConnection d = ScriptedPeer::Connect(to.ip, to.port);
      try {
        d.Send(data);
      } catch (const PeerFailure&) {
        // The relay cut the data connection at the cap before the rest of it was sent.
      }
      d.Close();
      try {
        FtpReply(c, "226 done");
        ServeLogout(c);
      } catch (const PeerFailure&) {
        // Having cut the transfer, the relay may log out and close before the 226 comes.
      }
    });
    const std::string url =
        "ftp://127.0.0.1:" + std::to_string(server.Port()) + (listing ? "/pub/" : "/pub/f.bin");
    const RunResult r = RunRelay(url, 30s, kOneKiB);
    EXPECT_EQ(SplitResponse(r.out).second, data.substr(0, 1024));
    EXPECT_EQ(r.err,
              LogLine(url, listing ? "list" : "retr", "cut at TARNWICK_MAX_SIZE (1024 bytes)"));
    EXPECT_EQ(server.Finish(), "");
  }
}

// TARNWICK_MAX_TIME bounds the request however patient TARNWICK_TIMEOUT is: an origin that
// never answers gets the request its 504 page, one that trickles its body has the response end
// short. Neither takes the time-out's minute.
TEST(RelayCaps, TheRequestsTimeBoundsSilenceAndTrickleAlike) {
  const std::map<std::string, std::string> env = {{"TARNWICK_MAX_TIME", "1"},
                                                  {"TARNWICK_TIMEOUT", "60"}};
  const std::string ran_out = "TARNWICK_MAX_TIME (1 s) ran out";
  {
    std::atomic<bool> done{false};
    ScriptedPeer silent([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      c.ReadHeaderBlock();
      c.WaitClosed(20s);
      done = true;
    });
    const std::string url = "http://" + silent.Address() + "/f.bin";
    RelayRun run;
    run.query_string = url;
    run.extra_env = env;
    run.limit = 20s;
    const RunResult r = RunRelay(run);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, std::string(Pages::HttpInformationError(504, url, "")));
    EXPECT_EQ(r.err, LogLine(url, "head", ran_out));
    EXPECT_EQ(silent.Finish(), "");
    EXPECT_TRUE(done);
  }
  ScriptedPeer trickle([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 1000000\r\nETag: \"v\"\r\n\r\n";
    c.ReadHeaderBlock();
    c.Send(head);
    c.ReadHeaderBlock();
    c.Send(head);
    try {
      for (int i = 0; i < 200; ++i) {
        c.Send(std::string(100, 'x'));
        Pause(100ms);
      }
    } catch (const PeerFailure&) {
      // The relay has gone.
    }
  });
  const std::string url = "http://" + trickle.Address() + "/f.bin";
  RelayRun run;
  run.query_string = url;
  run.extra_env = env;
  run.limit = 20s;
  const RunResult r = RunRelay(run);
  EXPECT_FALSE(r.timed_out);
  const auto [head, body] = SplitResponse(r.out);
  EXPECT_EQ(HeaderValue(head, "Content-Length"), "1000000");
  EXPECT_GT(body.size(), 0u);
  EXPECT_LT(body.size(), 1000000u);
  EXPECT_EQ(r.err, LogLine(url, "get", ran_out));
  EXPECT_EQ(trickle.Finish(), "");
}

}  // namespace
