// The numbered command and reply exchange against a scripted loopback peer: single and multi-line
// replies, the code table, the accepted codes and a close in the middle of a reply.
#include "transport/IdCommandClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/IdException.h"
#include "support/ScriptedPeer.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

void ConnectTo(TIdTCPClient& client, const ScriptedPeer& peer) {
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.OpenConnection();
}

// One row of the reply table. `peer_sends` goes out in one piece, `allowed` is what the caller
// accepts, and the rest is the state expected afterwards. An empty `allowed` accepts whatever code
// arrives: the "not a number" row ends with code 0 and no exception.
struct ReplyCase {
  const char* name;
  std::string peer_sends;
  std::vector<int16_t> allowed;
  int16_t code;  // LastReplyCode afterwards
  std::vector<std::string> lines;
  bool raises;
};

TEST(IdCommandClient, ReplyExchange) {
  // Where a reply ends depends on the trimmed line. After "230-a", the line "x" has fewer than
  // four bytes, so it ends the reply with code 0, and "  530" and "more" are not kept. In the row
  // after it, "  530  " trims to "530", which is short too but gives the code 530.
  const ReplyCase cases[] = {
      {"single line", "220 ready\r\n", {220}, 220, {"220 ready"}, false},
      {"multi-line",
       "230-Welcome\r\ntext one\r\ntext two\r\n230 done\r\n",
       {230},
       230,
       {"230-Welcome", "text one", "text two", "230 done"},
       false},
      {"code and minus again does not end it",
       "230-a\r\n230-b\r\n230 c\r\n",
       {},
       230,
       {"230-a", "230-b", "230 c"},
       false},
      {"marker after trimming", "230-a\r\n  230 end\r\n", {}, 230, {"230-a", "230 end"}, false},
      {"short line ends it early", "230-a\r\nx\r\n  530\r\nmore\r\n", {}, 0, {"230-a", "x"}, false},
      {"short code line gives the code", "230-a\r\n  530  \r\n", {}, 530, {"230-a", "530"}, false},
      {"blank lines skipped",
       "\r\n  \r\n250-a\r\n\r\n\t\r\n250 b\r\n",
       {250},
       250,
       {"250-a", "250 b"},
       false},
      {"LF only", "200 ok\n", {}, 200, {"200 ok"}, false},
      {"+ok lower case", "+ok fine\r\n", {1}, 1, {"+ok fine"}, false},
      {"-Err", "-Err bad\r\n", {0}, 0, {"-Err bad"}, false},
      {"not a number", "abc def\r\n", {}, 0, {"abc def"}, false},
      {"not allowed", "530 Login incorrect.\r\n", {230, 331}, 530, {"530 Login incorrect."}, true},
      {"not a number and a list", "hello\r\n", {220}, 0, {"hello"}, true},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&c](ScriptedPeer& p) {
      PeerConnection conn = p.Accept();
      conn.Send(c.peer_sends);
      // Holding the connection open until the client closes makes the client find the end of the
      // reply from its lines; a close by the peer would end the read in another way.
      conn.WaitClosed(5s);
    });
    TIdCommandClient client;
    ConnectTo(client, peer);
    try {
      client.SendCommand(std::string(1, '\0'), c.allowed);
      // Reached only when nothing was thrown, so a row that should raise fails here instead of
      // passing unnoticed.
      EXPECT_FALSE(c.raises);
    } catch (const EIdProtocolReplyError& e) {
      EXPECT_TRUE(c.raises);
      EXPECT_EQ(e.ReplyCode, c.code);
      EXPECT_EQ(e.Message(), c.lines.back());
    }
    // Checked on both paths, because a refused code still leaves the code and the lines behind:
    // the "not allowed" row keeps 530 although only 230 and 331 are accepted.
    EXPECT_EQ(client.LastReplyCode(), c.code);
    std::vector<std::string> lines(client.ReplyLines.begin(), client.ReplyLines.end());
    EXPECT_EQ(lines, c.lines);
    client.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST(IdCommandClient, SendCommandWritesTheLineAndChecksTheCode) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.ExpectLine("USER anonymous");
    conn.Send("331 Password required\r\n");
    conn.ExpectLine("PASS x");
    conn.Send("000 odd\r\n");
    conn.ExpectLine("QUIT");
    // The minus after 221 opens a multi-line reply, and the close comes before any "221 " line
    // that could end it.
    conn.Send("221-Bye\r\n");
    conn.Close();
  });
  TIdCommandClient client;
  ConnectTo(client, peer);
  EXPECT_EQ(client.SendCommand("USER anonymous", 331), 331);
  EXPECT_EQ(client.SendCommand("PASS x", -1), 0);  // -1 accepts every code
  // The peer closes in the middle of a multi-line reply.
  EXPECT_THROW(client.SendCommand("QUIT", 221), EIdConnClosedGracefully);
  // The line that arrived before the close stays readable after the exception.
  EXPECT_EQ(client.LastReplyLine(), "221-Bye");
  EXPECT_EQ(peer.Finish(), "");
}

}  // namespace
