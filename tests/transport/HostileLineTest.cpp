// A peer that never ends a line or a reply: the connection gives up at the line limit, as if the
// peer had closed, and holds no more than the limit and one receive block.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "ScriptedPeer.h"
#include "support/IdException.h"
#include "transport/IdCommandClient.h"

namespace {

using namespace testing_support;

TEST(HostileLine, EndlessLineOrReplyIsCutAtTheLimit) {
  struct Case {
    const char* name;
    std::string flood;
    std::function<void(TIdCommandClient&)> read;
  } cases[] = {
      {"line", std::string(3u << 20, 'x'), [](TIdCommandClient& c) { c.ReadLine(); }},
      {"reply lines",
       [] {
         std::string s = "220-start\r\n";
         while (s.size() < (3u << 20)) s += "220-more of the same reply\r\n";
         return s;
       }(),
       [](TIdCommandClient& c) { c.ReadReply({220}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      auto conn = p.Accept();
      timeval tv{5, 0};  // a client that neither reads nor closes cannot hold the script
      ::setsockopt(conn.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      try {
        conn.Send(c.flood);
      } catch (const PeerFailure&) {
        // the client hung up part way
      }
    });
    TIdCommandClient client;
    client.Host = "127.0.0.1";
    client.Port = peer.Port();
    client.OpenConnection();
    EXPECT_THROW(c.read(client), EIdConnClosedGracefully);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_LE(client.InputSize(), IdMaxLineLength + client.RecvBufferSize());
    int64_t kept = 0;
    for (const std::string& line : client.ReplyLines) kept += static_cast<int64_t>(line.size());
    EXPECT_LE(kept, IdMaxLineLength);
    EXPECT_EQ(peer.Finish(), "");
  }
}

}  // namespace
