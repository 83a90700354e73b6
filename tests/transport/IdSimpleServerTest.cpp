// The one-connection listener: binding, accepting exactly one connection, aborting the wait, and
// turning away connections from other addresses.
#include "transport/IdSimpleServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "rtl/Application.h"
#include "sockets/IdAntiFreeze.h"
#include "sockets/IdSocketHandle.h"
#include "support/IdException.h"
#include "support/ScriptedPeer.h"
#include "support/TestUtil.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A connection to 127.0.0.1:port made from the local address `from`; -1 when refused.
int ConnectFrom(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the bind fixes only the source address and the system picks the port.
  // Linux treats the whole 127 network as local, which lets a test appear as a second host without
  // setting up an address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  // The descriptor now belongs to the caller, which closes it or hands it to a PeerConnection.
  return fd;
}

TEST(IdSimpleServer, AcceptsExactlyOneConnection) {
  TIdSimpleServer server;
  server.BoundIP = "127.0.0.1";
  server.StartListening();
  // Read before the accept, while Socket() still stands for the listener; no port was asked for,
  // so this is the one the system chose.
  const int port = server.Socket().Port;
  ASSERT_NE(port, 0);
  EXPECT_EQ(server.Socket().IP, "127.0.0.1");

  // Written by the peer's thread and read only after the join, so it needs no lock. The thread
  // catches its exceptions into this text because one that left the thread function would end the
  // whole program.
  std::string peer_failure;
  std::thread peer([&] {
    try {
      PeerConnection conn = ScriptedPeer::Connect("127.0.0.1", port);
      conn.Send("hello\n");
      conn.ExpectLine("back");
      conn.Close();
    } catch (const std::exception& e) {
      peer_failure = e.what();
    }
  });
  // The socket is already listening, so the peer can connect before or after this call begins; the
  // system queues an early connection.
  EXPECT_TRUE(server.AcceptConnection());
  EXPECT_EQ(server.ReadLine(), "hello");
  // Socket() now describes the accepted connection: the local address and port are still the
  // listener's, and the remote side is filled in.
  EXPECT_EQ(server.Socket().IP, "127.0.0.1");
  EXPECT_EQ(server.Socket().Port, port);
  EXPECT_EQ(server.Socket().RemoteIP(), "127.0.0.1");
  EXPECT_NE(server.Socket().RemotePort(), 0);
  server.WriteLine("back");
  peer.join();
  EXPECT_EQ(peer_failure, "");
  // The listening socket went with the accept: nobody else gets in.
  EXPECT_EQ(ConnectFrom("127.0.0.1", port), -1);
  // The peer's only line has been read and the join above came after its close, so there is
  // nothing left to read and the call must throw, not wait.
  EXPECT_THROW(server.ReadLine(), EIdConnClosedGracefully);
  EXPECT_FALSE(server.IsConnected());
}

TEST(IdSimpleServer, AnyAddressAndAPortInUse) {
  TIdSimpleServer first;
  first.StartListening();
  EXPECT_EQ(first.Socket().IP, "0.0.0.0");
  ASSERT_NE(first.Socket().Port, 0);

  TIdSimpleServer second;
  // The conflict needs `first` to be listening still; both servers ask for the same port on any
  // address.
  second.BoundPort = first.Socket().Port;
  try {
    second.StartListening();
    FAIL() << "no exception";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  }
  // A later try on a free port works from scratch.
  second.BoundPort = 0;
  // A failed bind must leave the object fit for another StartListening; port 0 lets the system
  // pick one that is free.
  second.StartListening();
  EXPECT_NE(second.Socket().Port, 0);
}

TEST(IdSimpleServer, AbortAccept) {
  // Aborting before listening has no effect: listening clears the flag.
  {
    TIdSimpleServer server;
    server.BoundIP = "127.0.0.1";
    server.AbortAccept();
    server.StartListening();
    // No second thread is needed: the system completes the connection from the listen queue, so
    // the connect returns before AcceptConnection is called.
    const int fd = ConnectFrom("127.0.0.1", server.Socket().Port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(server.AcceptConnection());
    ::close(fd);
  }
  // Aborting after listening: no wait, and the listening socket is closed.
  {
    TIdSimpleServer server;
    server.BoundIP = "127.0.0.1";
    server.StartListening();
    const int port = server.Socket().Port;
    server.AbortAccept();
    // Nobody connects in this block, so only the abort can make the call return.
    EXPECT_FALSE(server.AcceptConnection());
    EXPECT_FALSE(server.Socket().IsOpen());
    EXPECT_EQ(ConnectFrom("127.0.0.1", port), -1);
  }
  // Aborting from a handler that runs while the accept waits.
  {
    TIdAntiFreeze hook;
    hook.IdleTimeOut = 20;
    TIdSimpleServer server;
    server.BoundIP = "127.0.0.1";
    server.StartListening();
    int turns = 0;
    // The handler posts itself again on turns one and two and aborts on turn three. It runs on
    // this same thread, inside the accept's wait, so AcceptConnection has to keep handling
    // messages. The function is captured by reference and must outlive the wait.
    std::function<void()> later = [&] {
      if (++turns == 3)
        server.AbortAccept();
      else
        Application::PostMessage(later);
    };
    Application::PostMessage(later);
    EXPECT_FALSE(server.AcceptConnection());
    EXPECT_EQ(turns, 3);
  }
}

TEST(IdSimpleServer, ConnectionsFromOtherAddressesAreTurnedAway) {
  TIdSimpleServer server;
  server.AcceptFromIP = "127.0.0.2";
  server.StartListening();
  const int port = server.Socket().Port;
  std::string peer_failure;
  std::thread peer([&] {
    try {
      // The connect itself succeeds even for an unwanted address, since the system completes it
      // before the server sees who is calling. Being turned away therefore shows as a close
      // afterwards, which the next check waits for.
      PeerConnection stranger(ConnectFrom("127.0.0.1", port));
      if (!stranger.IsOpen()) throw PeerFailure("stranger could not connect");
      if (!stranger.WaitClosed(5s)) throw PeerFailure("stranger was not turned away");
      // Made only after the stranger was closed, so it proves that the listener survives a refusal
      // and goes on waiting.
      PeerConnection expected(ConnectFrom("127.0.0.2", port));
      if (!expected.IsOpen()) throw PeerFailure("expected peer could not connect");
      expected.Send("welcome\n");
      expected.WaitClosed(5s);
    } catch (const std::exception& e) {
      peer_failure = e.what();
    }
  });
  EXPECT_TRUE(server.AcceptConnection());
  EXPECT_EQ(server.Socket().RemoteIP(), "127.0.0.2");
  EXPECT_EQ(server.ReadLine("", 5000), "welcome");
  // Closing before the join matters: the peer's thread is waiting for this close and would
  // otherwise hold the join for up to five seconds.
  server.CloseConnection();
  peer.join();
  EXPECT_EQ(peer_failure, "");
}

}  // namespace
