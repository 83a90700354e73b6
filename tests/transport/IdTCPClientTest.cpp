// Connecting a client: status events in their order, failures and the state they leave, options,
// and reading a whole answer.
#include "transport/IdTCPClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/PrivateNetwork.h"
#include "support/ScriptedPeer.h"
#include "support/TestUtil.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// One connection attempt and what it must report. `events` holds the status texts together with
// the words the two handlers add, so the order between OnStatus, OnConnected and OnDisconnected is
// checked as well. `error` also decides whether the peer expects a client at all.
struct ConnectCase {
  const char* name;
  std::string host;
  bool closed_port;  // connect to a port nobody listens on
  std::string bound_ip;
  std::vector<std::string> events;  // with {port} nowhere: events never name a port
  int error;                        // 0: connects
  std::string message;
};

TEST(IdTCPClient, StatusEventsInTheirOrder) {
  EnterPrivateNetwork();  // an unknown name is unknown, whatever the machine's name servers do
  // A failed attempt ends with the same three events wherever it failed, even though it was never
  // connected. The address in "Disconnecting from ." is blank when the failure came before
  // "Connecting to", as with an unknown name or a bound address that cannot be used. The error
  // numbers follow Winsock's numbering, not Linux's errno values.
  const ConnectCase cases[] = {
      {"dotted host",
       "127.0.0.1",
       false,
       "",
       {"Connecting to 127.0.0.1.", "Connected.", "connected"},
       0,
       ""},
      {"name in any case",
       "localhost",
       false,
       "",
       {"Resolving hostname localhost.", "Connecting to 127.0.0.1.", "Connected.", "connected"},
       0,
       ""},
      {"refused",
       "127.0.0.1",
       true,
       "",
       {"Connecting to 127.0.0.1.", "Disconnecting from 127.0.0.1.", "Not connected.",
        "disconnected"},
       10061,
       "Socket Error # 10061\r\nConnection refused."},
      {"unknown host",
       "no-such-host.invalid",
       false,
       "",
       {"Resolving hostname no-such-host.invalid.", "Disconnecting from .", "Not connected.",
        "disconnected"},
       11001,
       "Socket Error # 11001\r\n"},
      {"bound address not of this host",
       "127.0.0.1",
       false,
       "192.0.2.1",
       {"Disconnecting from .", "Not connected.", "disconnected"},
       10049,
       "Socket Error # 10049\r\nCannot assign requested address."},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&c](ScriptedPeer& p) {
      // In the failing rows no client ever arrives, so the script must not wait for one.
      if (c.error == 0) p.Accept().WaitClosed(5s);
    });
    TIdTCPClient client;
    std::vector<std::string> events;
    client.OnStatus = [&](TComponent* sender, TIdStatus, const std::string& text) {
      EXPECT_EQ(sender, &client);
      events.push_back(text);
    };
    client.OnConnected = [&](TComponent*) { events.push_back("connected"); };
    client.OnDisconnected = [&](TComponent*) { events.push_back("disconnected"); };
    client.Host = c.host;
    client.Port = c.closed_port ? FreePort() : peer.Port();
    client.BoundIP = c.bound_ip;
    try {
      client.OpenConnection();
      // Reached only after a successful connect; a row that names an error fails here if nothing
      // was thrown.
      EXPECT_EQ(c.error, 0);
      EXPECT_TRUE(client.IsConnected());
      EXPECT_EQ(client.Socket().IP, "127.0.0.1");
      EXPECT_NE(client.Socket().Port, 0);
      EXPECT_EQ(client.Socket().RemoteIP(), "127.0.0.1");
      EXPECT_EQ(client.Socket().RemotePort(), peer.Port());
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorNumber, c.error);
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_FALSE(client.IsConnected());
    }
    // Compared before CloseConnection, so the events of an ordinary close do not mix with those of
    // the attempt.
    EXPECT_EQ(events, c.events);
    // Runs for the failed rows too: closing a client that never connected must do no harm.
    client.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST(IdTCPClient, ANameIsReachedAtAnyOfItsAddresses) {
  EnterPrivateNetwork();
  AddLoopbackAddress("fd00::3");
  WriteHostsFile("127.0.0.9 multi.test\nfd00::3 multi.test\nfd00::3 v6only.test\n");
  // The system's address selection decides the order; the first one refuses.
  const std::vector<std::string> order = TIdStack::ResolveAddresses("multi.test");
  // The test indexes both entries below, so it stops here if the name did not give exactly two
  // addresses.
  ASSERT_EQ(order.size(), 2u);
  for (const char* host : {"multi.test", "v6only.test"}) {
    SCOPED_TRACE(host);
    const std::string serving = std::string(host) == "multi.test" ? order[1] : "fd00::3";
    ScriptedPeer peer(serving, 0, [](ScriptedPeer& p) { p.Accept().WaitClosed(5s); });
    TIdTCPClient client;
    std::vector<std::string> events;
    client.OnStatus = [&](TComponent*, TIdStatus, const std::string& text) {
      events.push_back(text);
    };
    client.Host = host;
    client.Port = peer.Port();
    client.OpenConnection();
    EXPECT_EQ(client.Socket().RemoteIP(), serving);
    std::vector<std::string> expected{"Resolving hostname " + std::string(host) + "."};
    // The address alone does not tell the two hosts apart: fd00::3 may also be order[1], yet
    // v6only.test has a single address and so a single "Connecting to" event. Hence the check on
    // the name.
    if (serving == order[1] && std::string(host) == "multi.test")
      expected.push_back("Connecting to " + order[0] + ".");
    expected.push_back("Connecting to " + serving + ".");
    expected.push_back("Connected.");
    EXPECT_EQ(events, expected);
    client.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST(IdTCPClient, SecondConnectIsRefusedAndTheFirstStaysUsable) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.ExpectLine("still here");
    conn.Send("yes\n");
    conn.WaitClosed(5s);
  });
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  client.OpenConnection();
  // The second call has to throw before it touches the open socket. The exchange after it proves
  // this, because the script accepts one connection and expects the line on that one.
  try {
    client.OpenConnection();
    FAIL() << "no exception";
  } catch (const EIdAlreadyConnected& e) {
    EXPECT_EQ(e.Message(), "Already connected.");
  }
  client.WriteLine("still here");
  EXPECT_EQ(client.ReadLine(), "yes");
  client.CloseConnection();
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPClient, NoDelayOnlyWithoutNagle) {
  for (bool nagle : {true, false}) {
    ScriptedPeer peer([](ScriptedPeer& p) { p.Accept().WaitClosed(5s); });
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = peer.Port();
    client.UseNagle = nagle;
    client.OpenConnection();
    int value = -1;
    socklen_t length = sizeof value;
    // Asks the system for the option on the live handle, so it tests what was set on the socket
    // and not merely the client's own field; it has to come before the close.
    ASSERT_EQ(::getsockopt(client.Socket().Handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    // Any value but zero means the option is on, so the two sides are compared as truth values:
    // with Nagle in use the value is 0 and both sides are false.
    EXPECT_EQ(value != 0, !nagle);
    client.CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST(IdTCPClient, OpenAndReadAll) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection conn = p.Accept();
    conn.Send("the whole\n");
    // The pause makes it likely that the two pieces arrive apart, so a client that stopped after
    // its first receive would return only "the whole" and its line end. The second piece has no
    // line end, so only the end of the connection can complete the answer.
    Pause(20ms);
    conn.Send("answer");
  });
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = peer.Port();
  int disconnects = 0;
  client.OnDisconnected = [&](TComponent*) { ++disconnects; };
  // There is no OpenConnection before this: the call connects, reads until the peer is done and
  // leaves the client closed.
  EXPECT_EQ(client.OpenAndReadAll(), "the whole\nanswer");
  EXPECT_FALSE(client.IsConnected());
  // Exactly one notice is due, although the end of the connection concerns both the reading and
  // the closing.
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdTCPClient, SocksSettingsAreCopiedNotShared) {
  TIdTCPClient client;
  TSocksInfo info;
  info.Version = svSocks5;
  info.Host = "proxy";
  info.Port = 1080;
  client.SetSocksInfo(info);
  // Changes only the local copy. New settings reach the client through another SetSocksInfo, not
  // by editing the structure that was passed earlier.
  info.Host = "changed";
  EXPECT_EQ(client.SocksInfo().Host, "proxy");
  EXPECT_EQ(client.SocksInfo().Port, 1080);
  EXPECT_EQ(client.SocksInfo().Version, svSocks5);
  // An untouched client shows the defaults: no proxy, no authentication, and Nagle's algorithm
  // left on, so a caller who wants small writes sent at once has to turn UseNagle off.
  TIdTCPClient fresh;
  EXPECT_EQ(fresh.SocksInfo().Version, svNoSocks);
  EXPECT_EQ(fresh.SocksInfo().Authentication, saNoAuthentication);
  EXPECT_TRUE(fresh.UseNagle);
}

}  // namespace
