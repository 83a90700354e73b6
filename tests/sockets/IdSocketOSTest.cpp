// The system's socket calls as the socket layer makes them, with nothing but the library on both
// ends of each connection, so that the same cases run on every platform the library is built for
// (under Wine for the Windows build): accept, send and receive both ways, a receive that would
// wait, the peer's close, a refused connect (also through the attempts' wait for several
// connects), and the address spellings the system gives.
#include <gtest/gtest.h>

#include <string>

#include "sockets/IdConnectAttempts.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"

namespace {

// A socket listening on 127.0.0.1 at a port the system chose.
struct Listener {
  Listener() {
    socket.OpenSocket();
    socket.IP = "127.0.0.1";
    socket.BindSocket();
    socket.ListenSocket(4);
  }
  TIdSocketHandle socket;
};

std::string ReceiveAll(TIdSocketHandle& handle, size_t count) {
  std::string got;
  char buffer[64];
  while (got.size() < count && handle.WaitReadable(5000)) {
    const int n = handle.ReceiveBytes(buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST(IdSocketOS, BothEndsOfALoopbackConnection) {
  Listener listener;
  TIdSocketHandle client;
  client.OpenSocket();
  client.SetRemote("127.0.0.1", listener.socket.Port);
  ASSERT_EQ(client.ConnectSocket(), 0) << TIdStack::LastError();
  EXPECT_EQ(client.IP, "127.0.0.1");
  EXPECT_NE(client.Port, 0);

  ASSERT_TRUE(listener.socket.WaitReadable(5000));
  TIdSocketHandle server;
  server.AcceptFrom(listener.socket.Handle());
  EXPECT_EQ(server.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(server.RemotePort(), client.Port);
  EXPECT_EQ(server.Port, listener.socket.Port);

  // Nothing there yet: a receive that must not wait says so, and a bounded wait runs out.
  char buffer[16];
  EXPECT_EQ(server.ReceiveBytesIfReady(buffer, sizeof buffer), -1);
  EXPECT_EQ(TIdStack::LastError(), 10035);
  EXPECT_FALSE(server.WaitReadable(20));
  EXPECT_TRUE(client.WaitWritable(5000));

  EXPECT_EQ(client.SendBytes("ping", 4), 4);
  EXPECT_EQ(ReceiveAll(server, 4), "ping");
  EXPECT_EQ(server.SendBytes("pong!", 5), 5);
  EXPECT_EQ(ReceiveAll(client, 5), "pong!");

  // The client's end: the server reads the close as 0.
  client.ShutdownAndClose();
  EXPECT_FALSE(client.IsOpen());
  ASSERT_TRUE(server.WaitReadable(5000));
  EXPECT_EQ(server.ReceiveBytes(buffer, sizeof buffer), 0);
}

TEST(IdSocketOS, ARefusedConnectIs10061EitherWay) {
  int port = 0;
  {
    Listener gone;
    port = gone.socket.Port;
  }
  TIdSocketHandle direct;
  direct.OpenSocket();
  direct.SetRemote("127.0.0.1", port);
  EXPECT_EQ(direct.ConnectSocket(), -1);
  EXPECT_EQ(TIdStack::LastError(), 10061);

  // The attempts wait for their connects together: a refusal ends the wait as a failure, an
  // accepted connect as the winner.
  TIdConnectAttempts attempts;
  attempts.Timeout = 5000;
  TIdSocketHandle refused;
  EXPECT_FALSE(attempts.Connect(refused, {"127.0.0.1"}, port));
  EXPECT_EQ(TIdStack::LastError(), 10061);
  EXPECT_FALSE(refused.IsOpen());

  Listener listener;
  TIdSocketHandle connected;
  ASSERT_TRUE(attempts.Connect(connected, {"127.0.0.1"}, listener.socket.Port));
  EXPECT_EQ(connected.RemotePort(), listener.socket.Port);
}

TEST(IdSocketOS, AddressesAreSpelledAsTheSystemSpellsThem) {
  EXPECT_EQ(TIdStack::ResolveAddresses("0:0::1"), std::vector<std::string>{"::1"});
  EXPECT_EQ(TIdStack::ResolveAddresses("LocalHost"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(TIdStack::IPv6Bytes("2001:DB8::1"), TIdStack::IPv6Bytes("2001:db8:0::0:1"));
  EXPECT_EQ(TIdStack::AddressText(TIdStack::IPv6Bytes("2001:DB8::1")), "2001:db8::1");
  EXPECT_EQ(TIdStack::AddressText(std::string("\x7f\x00\x00\x01", 4)), "127.0.0.1");
  EXPECT_EQ(TIdStack::AddressText("abc"), "");
  EXPECT_FALSE(TIdStack::IsIPv6Literal("fe80::1%1"));
  EXPECT_NE(TIdStack::FamilyOf("::1"), TIdStack::FamilyOf("127.0.0.1"));
}

}  // namespace
