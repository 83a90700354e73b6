// Origin connections kept from one relay to the next, as a process that serves requests in turn
// keeps them: relays in this process share one cache, and a scripted origin counts the
// connections. A kept connection serves only a request that would have opened the same one (the
// same proxy, credentials and target rules that admit its address), and an origin that closes
// one costs the next relay nothing but a new connection.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "RelayFixture.h"
#include "ScriptedPeer.h"
#include "http/IdKeptConnections.h"

namespace {

using namespace testing_support;
using Env = std::map<std::string, std::string>;

const std::string kBody = "a file of the origin's\n";

std::string Answer(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One relay's two exchanges on `c`: the HEAD's answer, then the GET's (with `extra` headers).
void ServeRelay(PeerConnection& c, const std::string& extra = "") {
  c.ReadHeaderBlock(5s);
  c.Send(Answer(""));
  c.ReadHeaderBlock(5s);
  c.Send(Answer(kBody, extra));
}

// True when nothing arrives on `c` within `limit`, or it closes: a request sent there instead of
// on a connection of its own would be repeated on a new one after the relay's time-out, and
// the wrong choice would go unseen.
bool Quiet(PeerConnection& c, std::chrono::milliseconds limit) {
  try {
    c.ReadLine(limit);
  } catch (const PeerFailure&) {
    return true;
  }
  return false;
}

using Relayed = InProcessRelay;

// One relay of `address` with `env` as its settings, through `kept`.
Relayed Relay(TIdKeptConnections& kept, const std::string& address, const Env& env = {}) {
  Env all = env;
  all.emplace("TARNWICK_TIMEOUT", "3");
  return RelayInProcess(address, all, &kept);
}

bool Delivered(const Relayed& r) {
  return r.out.rfind("Status:", 0) == std::string::npos && r.out.size() >= kBody.size() &&
         r.out.substr(r.out.size() - kBody.size()) == kBody;
}

TEST(KeptConnections, OneOriginConnectionServesTheRelaysInTurn) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    for (int i = 0; i < 3; ++i) ServeRelay(c);
    if (!p.NoConnection(200ms)) throw PeerFailure("a relay opened a second connection");
  });
  TIdKeptConnections kept;
  const std::string address = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f";
  for (int i = 0; i < 3; ++i) {
    const Relayed r = Relay(kept, address);
    EXPECT_TRUE(Delivered(r)) << i << ": " << r.out << r.log;
  }
  EXPECT_EQ(kept.Size(), 1u);
  EXPECT_EQ(origin.Finish(), "");
}

// The second relay of each case differs from the first in one thing that makes a connection fit.
// Both addresses go to the same scripted peer, which also plays the proxy: a connection kept
// from the first relay leads to the same address and port, so only the key keeps it apart.
TEST(KeptConnections, ADifferentRouteCredentialsOrTargetRulesNeverTakeTheKeptConnection) {
  enum class TSecond { kReused, kNewConnection, kRefused };
  const struct {
    const char* what;
    std::string first_user;  // user information in the first address ("u:p@"), or none
    Env first_env;
    std::string second_user;
    Env second_env;
    TSecond second;
  } cases[] = {
      {"nothing differs", "", {}, "", {}, TSecond::kReused},
      {"user information, then none", "u:p@", {}, "", {}, TSecond::kNewConnection},
      {"none, then user information", "", {}, "u:p@", {}, TSecond::kNewConnection},
      {"other user information", "u:p@", {}, "v:q@", {}, TSecond::kNewConnection},
      {"the same user information", "u:p@", {}, "u:p@", {}, TSecond::kReused},
      {"then through a proxy at the origin's address",
       "",
       {},
       "",
       {{"TARNWICK_PROXY", "http://127.0.0.1:{port}"}},
       TSecond::kNewConnection},
      {"through the proxy, then with other proxy credentials",
       "",
       {{"TARNWICK_PROXY", "http://a:b@127.0.0.1:{port}"}},
       "",
       {{"TARNWICK_PROXY", "http://c:d@127.0.0.1:{port}"}},
       TSecond::kNewConnection},
      {"then target rules that refuse its address",
       "",
       {},
       "",
       {{"TARNWICK_DENY_HOSTS", "127.0.0.1"}},
       TSecond::kRefused},
      {"target rules that admit it, then rules that refuse it",
       "",
       {{"TARNWICK_DENY_HOSTS", "10.0.0.0/8"}},
       "",
       {{"TARNWICK_TARGETS", "public"}},
       TSecond::kRefused},
      {"then target rules that admit its address",
       "",
       {},
       "",
       {{"TARNWICK_DENY_HOSTS", "10.0.0.0/8 .example"}},
       TSecond::kReused},
  };
  for (const auto& c : cases) {
    const TSecond second = c.second;
    ScriptedPeer origin([second](ScriptedPeer& p) {
      PeerConnection first = p.Accept();
      ServeRelay(first);
      if (second == TSecond::kReused) {
        ServeRelay(first);
      } else if (second == TSecond::kNewConnection) {
        PeerConnection next = p.Accept(5s);
        ServeRelay(next);
      }
      if (second != TSecond::kReused && !Quiet(first, 500ms))
        throw PeerFailure("the second relay's request came on the first one's connection");
      if (!p.NoConnection(200ms)) throw PeerFailure("one more connection than expected");
    });
    const std::string port = std::to_string(origin.Port());
    const auto with_port = [&port](Env env) {
      for (auto& [name, value] : env)
        if (const size_t at = value.find("{port}"); at != std::string::npos)
          value.replace(at, 6, port);
      return env;
    };
    TIdKeptConnections kept;
    const Relayed first =
        Relay(kept, "http://" + c.first_user + "127.0.0.1:" + port + "/f", with_port(c.first_env));
    EXPECT_TRUE(Delivered(first)) << c.what << ": " << first.out << first.log;
    const Relayed next = Relay(kept, "http://" + c.second_user + "127.0.0.1:" + port + "/f",
                               with_port(c.second_env));
    if (second == TSecond::kRefused) {
      EXPECT_EQ(next.out.rfind("Status: 403", 0), 0u) << c.what << ": " << next.out;
    } else {
      EXPECT_TRUE(Delivered(next)) << c.what << ": " << next.out << next.log;
    }
    EXPECT_EQ(origin.Finish(), "") << c.what;
  }
}

// However the origin ends a connection between two relays, the second relay gets the file, on a
// connection of its own.
TEST(KeptConnections, AConnectionTheOriginEndsCostsTheNextRelayOnlyANewOne) {
  enum class TEnd { kClosedWhileIdle, kResetWhileIdle, kClosedAtTheNextRequest, kConnectionClose };
  const struct {
    const char* what;
    TEnd end;
  } cases[] = {
      {"closed while it was kept", TEnd::kClosedWhileIdle},
      {"reset while it was kept", TEnd::kResetWhileIdle},
      {"closed when the next request came on it, unanswered", TEnd::kClosedAtTheNextRequest},
      {"\"Connection: close\" in the answer", TEnd::kConnectionClose},
  };
  for (const auto& c : cases) {
    const TEnd end = c.end;
    ScriptedPeer origin([end](ScriptedPeer& p) {
      PeerConnection first = p.Accept();
      ServeRelay(first, end == TEnd::kConnectionClose ? "Connection: close\r\n" : "");
      switch (end) {
        case TEnd::kClosedWhileIdle:
          first.Close();
          break;
        case TEnd::kResetWhileIdle:
          first.Reset();
          break;
        case TEnd::kClosedAtTheNextRequest:
          first.ReadHeaderBlock(5s);
          first.Close();
          break;
        case TEnd::kConnectionClose:
          // The relay ends such a connection itself; it is not kept.
          if (!first.WaitClosed(5s)) throw PeerFailure("the relay kept a closing connection");
          break;
      }
      PeerConnection next = p.Accept(5s);
      ServeRelay(next);
    });
    TIdKeptConnections kept;
    const std::string address = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f";
    const Relayed first = Relay(kept, address);
    EXPECT_TRUE(Delivered(first)) << c.what << ": " << first.out << first.log;
    EXPECT_EQ(kept.Size(), end == TEnd::kConnectionClose ? 0u : 1u) << c.what;
    const Relayed next = Relay(kept, address);
    EXPECT_TRUE(Delivered(next)) << c.what << ": " << next.out << next.log;
    EXPECT_EQ(origin.Finish(), "") << c.what;
  }
}

// The cache's own bounds: how many, and for how long.
TEST(KeptConnections, TheCacheKeepsBoundedNumbersForABoundedTime) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection first = p.Accept();
    ServeRelay(first);
    // Kept no time at all, the connection is closed instead of used.
    if (!first.WaitClosed(5s)) throw PeerFailure("an expired connection stayed open");
    PeerConnection next = p.Accept(5s);
    ServeRelay(next);
  });
  TIdKeptConnections kept;
  kept.MaxIdleTime = std::chrono::milliseconds(0);
  const std::string address = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f";
  EXPECT_TRUE(Delivered(Relay(kept, address)));
  EXPECT_EQ(kept.Size(), 0u);
  EXPECT_TRUE(Delivered(Relay(kept, address)));
  EXPECT_EQ(origin.Finish(), "");

  // Beyond MaxIdle, the one kept longest goes first.
  TIdKeptConnections few;
  few.MaxIdle = 2;
  for (const char* key : {"a", "b", "c"}) few.Keep(key, std::make_unique<TIdIdleConnection>());
  const auto any = [](const TIdIdleConnection&) { return true; };
  EXPECT_EQ(few.Size(), 2u);
  EXPECT_EQ(few.Take("a", any), nullptr);
  EXPECT_NE(few.Take("c", any), nullptr);
  EXPECT_EQ(few.Take("c", any), nullptr);
  EXPECT_NE(few.Take("b", any), nullptr);
}

}  // namespace
