// The relay against FTP servers that misbehave: garbage replies, a data connection that never
// comes, passive addresses out of range, endless replies. Each run ends with its page, exit code
// 0, and no crash or unbounded wait.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <mutex>

#include "FtpScript.h"
#include "RelayFixture.h"
#include "ScriptedPeer.h"
#include "relay/Pages.h"
#include "relay/Settings.h"
#include "relay/Tarnwick.h"
#include "transport/IdTCPConnection.h"

namespace {

using namespace testing_support;

// Answers every line with `reply` until the client closes.
void AnswerEveryLine(PeerConnection& c, const std::string& reply) {
  for (int i = 0; i < 32; ++i) {
    try {
      c.ReadLine(5s);
    } catch (const PeerFailure&) {
      return;  // closed
    }
    c.Send(reply);
  }
  throw PeerFailure("the client kept sending commands");
}

class HostileFtp : public RelayFixture {
 protected:
  int Run(const std::string& url, int port) { return FetchFtp(url, port); }
};

TEST_F(HostileFtp, GarbageRepliesEndInTheirPage) {
  const std::string url = "ftp://127.0.0.1/f";
  struct Case {
    const char* name;
    std::function<void(PeerConnection&)> script;
    std::string output;
  } cases[] = {
      {"garbage greeting",
       [](PeerConnection& c) {
         c.Send("garbage\r\n");
         AnswerEveryLine(c, "garbage\r\n");
       },
       Pages::FtpConnectError(502, url)},
      {"garbage to every command",
       [](PeerConnection& c) {
         c.Send("220 hello\r\n");
         AnswerEveryLine(c, "\x81\xff\x01 garbage\r\n");
       },
       Pages::FtpConnectError(502, url)},
      {"greeting then close",
       [](PeerConnection& c) {
         c.Send("220 hello\r\n");
         c.Close();
       },
       Pages::FtpConnectError(502, url)},
      {"garbage after login",
       [](PeerConnection& c) {
         ServeRelayLogin(c);
         AnswerEveryLine(c, "what?\r\n");
       },
       Pages::FtpFileError(502, url)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTransfer();
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto conn = p.Accept();
      c.script(conn);
    });
    EXPECT_EQ(Run(url, server.Port()), 0);
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(server.Finish(), "");
  }
}

// A greeting that never ends its line, or a multi-line greeting that never ends: the relay hangs
// up at the line limit instead of keeping it all, and shows the connect page.
TEST_F(HostileFtp, EndlessGreetingsAreCutOff) {
  struct Case {
    const char* name;
    std::string start;
    std::string unit;
  } cases[] = {
      {"endless greeting line", "220 ", "x"},
      {"endless multi-line greeting", "220-welcome\r\n", "220-this reply goes on and on\r\n"},
  };
  constexpr size_t kFloodLimit = 64u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTransfer();
    size_t accepted = 0;
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto conn = p.Accept();
      conn.Send(c.start);
      accepted = conn.Flood(c.unit, kFloodLimit);
    });
    EXPECT_EQ(Run("ftp://127.0.0.1/f", server.Port()), 0);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(Output(), Pages::FtpConnectError(502, "ftp://127.0.0.1/f"));
    EXPECT_GT(accepted, static_cast<size_t>(IdMaxLineLength));
    EXPECT_LT(accepted, kFloodLimit / 4);
  }
}

// PORT accepted, 150 sent, and the server never connects: the relay gives up after its bound
// (set short here; 60 s by default) with the file page as a time-out and still logs out.
TEST_F(HostileFtp, DataConnectionThatNeverComes) {
  ScriptedPeer server([](ScriptedPeer& p) {
    auto c = p.Accept();
    ServeRelayLogin(c);
    c.ExpectLine("SIZE /f");
    c.Send("213 4\r\n");
    c.ExpectLine("MDTM /f");
    c.Send("502 MDTM not implemented.\r\n");
    ExpectPort(c, "200 PORT ok");
    c.ExpectLine("retr /f");
    c.Send("150 opening data connection\r\n");
    c.ExpectLine("Quit", 10s);
    c.WaitClosed();
  });
  transfer_->IdFTP1->ReadTimeout = 300;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("ftp://127.0.0.1/f", server.Port()), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(Output(), Pages::FtpFileError(504, "ftp://127.0.0.1/f"));
  EXPECT_EQ(server.Finish(), "");
}

// In passive mode a 227 reply whose fields are not six bytes is refused before the command is
// sent and before anything is connected.
TEST_F(HostileFtp, PassiveAddressesOutOfRange) {
  const char* replies[] = {
      "227 Entering Passive Mode (127,0,0,1,300,5)",
      "227 Entering Passive Mode (127,0,0,256,4,1)",
      "227 Entering Passive Mode (127,0,0,1,-1,5)",
      "227 Entering Passive Mode (127,0,0,1,99999999999,1)",
      "227 Entering Passive Mode (127,0,0,1)",
      "227 Entering Passive Mode (,,,,,)",
      "227 Entering Passive Mode )127,0,0,1,4,1(",
      "227 localhost,0,0,1,4,1",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    NewTransfer();
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto c = p.Accept();
      ServeRelayLogin(c);
      c.ExpectLine("SIZE /f");
      c.Send("213 4\r\n");
      c.ExpectLine("MDTM /f");
      c.Send("502 MDTM not implemented.\r\n");
      c.ExpectLine("PASV");
      c.Send(std::string(reply) + "\r\n");
      c.ExpectLine("Quit");
      c.WaitClosed();
    });
    transfer_->IdFTP1->Passive = true;
    EXPECT_EQ(Run("ftp://127.0.0.1/f", server.Port()), 0);
    EXPECT_EQ(Output(), Pages::FtpFileError(502, "ftp://127.0.0.1/f"));
    EXPECT_EQ(server.Finish(), "");
  }
}

}  // namespace
