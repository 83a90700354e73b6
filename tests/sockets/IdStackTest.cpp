// The socket layer: error numbers and their messages, address helpers, name lookup, and the socket
// handle's bind, connect, send and wait against loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rtl/Application.h"
#include "sockets/IdAntiFreeze.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/PrivateNetwork.h"
#include "support/ScriptedPeer.h"
#include "support/TestUtil.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The message of a socket error: number, CR LF, the number's text.
std::string SocketMessage(int number, const std::string& text) {
  // The CR LF stays even when the text is empty, so 11001 with no text gives "Socket Error #
  // 11001\r\n".
  return "Socket Error # " + std::to_string(number) + "\r\n" + text;
}

// Several errno values may share one number: EPIPE and ESHUTDOWN both give 10058, so the mapping
// can't be turned back into an errno. The field is named errno_value because errno itself is a
// macro.
TEST(IdStack, ErrnoMapsToWindowsSocketsNumbers) {
  const struct {
    int errno_value;
    int wsa;
  } rows[] = {
      {ECONNREFUSED, 10061},    {ETIMEDOUT, 10060},       {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051},     {ECONNRESET, 10054},      {EPIPE, 10058},
      {ESHUTDOWN, 10058},       {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049},
      {EINTR, 10004},           {EBADF, 10009},           {EACCES, 10013},
      {EFAULT, 10014},          {EINVAL, 10022},          {EMFILE, 10024},
      {EAGAIN, 10035},          {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},
      {EALREADY, 10037},        {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},
      {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},
      {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},
      {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},    {ENETDOWN, 10050},
      {ENETRESET, 10052},       {ECONNABORTED, 10053},    {ENOBUFS, 10055},
      {EISCONN, 10056},         {ENOTCONN, 10057},        {ETOOMANYREFS, 10059},
      {ELOOP, 10062},           {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},
      {ENOTEMPTY, 10066},
  };
  for (const auto& row : rows)
    EXPECT_EQ(TIdStack::TranslateErrno(row.errno_value), row.wsa) << "errno " << row.errno_value;
  // The resolver's EAI_ codes are a number space apart from errno, so they have a translation
  // function of their own.
  EXPECT_EQ(TIdStack::TranslateResolverError(EAI_NONAME), 11001);
  EXPECT_EQ(TIdStack::TranslateResolverError(EAI_AGAIN), 11002);
  EXPECT_EQ(TIdStack::TranslateResolverError(EAI_FAIL), 11003);
}

// Results other than -1 count as success here: 17, say a byte count, passes just as 0 does.
TEST(IdStack, CheckResultRaisesOrToleratesTheLastError) {
  EXPECT_FALSE(TIdStack::CheckResult(0));
  EXPECT_FALSE(TIdStack::CheckResult(17));

  // Planting the number stands in for a failing system call. The two checks below both read it, so
  // a tolerated error must leave the number in place for the second one.
  TIdStack::SetLastError(10058);
  EXPECT_TRUE(TIdStack::CheckResult(-1, {10058}));
  try {
    // The list now names another number, so 10058 isn't tolerated and has to raise.
    TIdStack::CheckResult(-1, {10054});
    // FAIL records the failure and returns from the test; it throws nothing, so the handler below
    // never sees it.
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber, 10058);
    EXPECT_EQ(e.Message(), SocketMessage(10058, "Cannot send or receive after socket is closed."));
  }
  // A number without a text leaves the second line empty.
  try {
    TIdStack::RaiseSocketFailure(11001);
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber, 11001);
    EXPECT_EQ(e.Message(), "Socket Error # 11001\r\n");
  }
}

TEST(IdStack, DottedAddressesAndByteOrder) {
  // The valid rows cover both ends of the range, 0 and 255. The others each break the form: a part
  // over 255, too few or too many parts, an empty part, a sign, a leading space, and a number too
  // large for 32 bits, which must not wrap round into the range.
  const struct {
    const char* text;
    bool dotted;
  } rows[] = {
      {"127.0.0.1", true},  {"0.0.0.0", true},   {"255.255.255.255", true},    {"10.1.2.3", true},
      {"1.2.3.256", false}, {"1.2.3", false},    {"1.2.3.4.5", false},         {"1..2.3", false},
      {"1.2.3.4.", false},  {".1.2.3", false},   {"a.b.c.d", false},           {"", false},
      {"1.2.3.-4", false},  {" 1.2.3.4", false}, {"99999999999.1.1.1", false}, {"localhost", false},
  };
  for (const auto& row : rows) EXPECT_EQ(TIdStack::IsDottedIPv4(row.text), row.dotted) << row.text;

  // The system's own functions supply the expected values, so the checks hold on either byte
  // order. On a little-endian machine 0x1234 becomes 0x3412.
  EXPECT_EQ(TIdStack::HostToNetShort(0x1234), htons(0x1234));
  EXPECT_EQ(TIdStack::HostToNetLong(0x12345678u), htonl(0x12345678u));
  EXPECT_EQ(TIdStack::NetToHostLong(htonl(0x12345678u)), 0x12345678u);
}

TEST(IdStack, ResolveHostName) {
  EnterPrivateNetwork();  // an unknown name is unknown, whatever the machine's name servers do
  EXPECT_EQ(TIdStack::ResolveHostName("LOCALHOST"), "127.0.0.1");
  EXPECT_EQ(TIdStack::ResolveHostName("LocalHost"), "127.0.0.1");
  // An address in dotted form comes back as it was given.
  EXPECT_EQ(TIdStack::ResolveHostName("10.1.2.3"), "10.1.2.3");
  try {
    // The .invalid ending is reserved and never names a real host, so the lookup must end in
    // 11001, the number EAI_NONAME translates to.
    TIdStack::ResolveHostName("no-such-host.invalid");
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber, 11001);
    EXPECT_EQ(e.Message(), "Socket Error # 11001\r\n");
  }
}

TEST(IdStack, ResolveAddressesGivesEveryAddressOfBothFamilies) {
  EnterPrivateNetwork();
  // One name has an address in each family and the other has IPv6 alone, so a lookup that asked
  // for a single family would lose an address or fail.
  WriteHostsFile(
      "127.0.0.5 both.test\n"
      "fd00::5 both.test\n"
      "fd00::6 v6only.test\n");
  // Literals come back in the system's short lower-case spelling: "0:0:0:0:0:0:0:1" as "::1", and
  // "2001:DB8::1" as "2001:db8::1".
  const struct {
    const char* host;
    std::vector<std::string> addresses;  // in any order
  } found[] = {
      {"LOCALHOST", {"127.0.0.1"}},
      {"10.1.2.3", {"10.1.2.3"}},
      {"::1", {"::1"}},
      {"0:0:0:0:0:0:0:1", {"::1"}},
      {"2001:DB8::1", {"2001:db8::1"}},
      {"both.test", {"127.0.0.5", "fd00::5"}},
      {"v6only.test", {"fd00::6"}},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> got = TIdStack::ResolveAddresses(c.host);
    std::vector<std::string> want = c.addresses;
    // Sorting both sides takes the order out of the comparison. A repeated address still fails,
    // because the lists would differ in length.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Brackets belong to addresses, not to hosts; a zone index names an interface of this machine.
  for (const char* host : {"[::1]", "fe80::1%lo", "fe80::1%251", "no-such-host.invalid"}) {
    SCOPED_TRACE(host);
    try {
      TIdStack::ResolveAddresses(host);
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorNumber, 11001);
    }
  }
  EXPECT_TRUE(TIdStack::IsIPv6Literal("::ffff:127.0.0.1"));
  EXPECT_FALSE(TIdStack::IsIPv6Literal("127.0.0.1"));
  EXPECT_FALSE(TIdStack::IsIPv6Literal("fe80::1%lo"));
  // The result is the 16 raw bytes in network order. The zeros are built by count because a string
  // literal would end at its first zero byte.
  EXPECT_EQ(TIdStack::IPv6Bytes("::1"), std::string(15, '\0') + "\x01");
  // An IPv4 address gives an empty string, not its mapped IPv6 form.
  EXPECT_EQ(TIdStack::IPv6Bytes("127.0.0.1"), "");
}

// Only an IPv4-mapped address is connected to as another: the rest lead elsewhere (a translator,
// a 6to4 relay) or are IPv6 of their own.
TEST(IdStack, AMappedAddressIsConnectedAsTheIPv4ItCarries) {
  const std::pair<const char*, const char*> cases[] = {{"::ffff:127.0.0.1", "127.0.0.1"},
                                                       {"::FFFF:7f00:2", "127.0.0.2"},
                                                       {"0:0:0:0:0:ffff:10.1.2.3", "10.1.2.3"},
                                                       {"::ffff:0.0.0.0", "0.0.0.0"},
                                                       {"::ffff:1:127.0.0.1", "::ffff:1:127.0.0.1"},
                                                       {"64:ff9b::7f00:1", "64:ff9b::7f00:1"},
                                                       {"::127.0.0.1", "::127.0.0.1"},
                                                       {"::1", "::1"},
                                                       {"127.0.0.1", "127.0.0.1"},
                                                       {"example.org", "example.org"},
                                                       {"", ""}};
  for (const auto& [ip, target] : cases) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(TIdStack::ConnectAddress(ip), target);
  }
}

TEST(IdStack, StartCountCountsEveryStart) {
  // Other tests in the same program may have started stacks already, so only the difference
  // counts. The stack is gone by the second reading, which shows that stopping one doesn't lower
  // the count.
  const int before = TIdStack::StartCount();
  { TIdStack stack; }
  EXPECT_EQ(TIdStack::StartCount(), before + 1);
}

TEST(IdStack, TheFirstStackStartedIsTheProgramsUntilItStops) {
  // The test needs a program with no stack running; one left alive elsewhere would already hold
  // the place that the first one here has to take.
  ASSERT_EQ(GStack(), nullptr);
  const int starts = TIdStack::StartCount();
  {
    TIdStack program;
    EXPECT_EQ(GStack(), &program);
    {
      TIdStack another;  // a second start neither replaces nor stops the first
      EXPECT_EQ(GStack(), &program);
    }
    EXPECT_EQ(GStack(), &program);
    // The second start is counted although it never became the program's stack.
    EXPECT_EQ(TIdStack::StartCount(), starts + 2);
  }
  EXPECT_EQ(GStack(), nullptr);
}

TEST(IdSocketHandle, BindReportsTheChosenPortAndRefusesAnAddressInUse) {
  TIdSocketHandle first;
  first.OpenSocket();
  first.IP = "127.0.0.1";
  first.BindSocket();
  EXPECT_TRUE(first.IsOpen());
  EXPECT_EQ(first.IP, "127.0.0.1");
  // The second socket asks for this very port. With 0 the system would choose it a fresh one, and
  // the bind meant to fail would succeed.
  ASSERT_NE(first.Port, 0);
  // On Linux a listening socket keeps its port even from a second socket that allows address
  // reuse, so the clash below is certain.
  first.ListenSocket(1);

  TIdSocketHandle second;
  second.OpenSocket();
  second.IP = "127.0.0.1";
  second.Port = first.Port;
  try {
    second.BindSocket();
    FAIL() << "no exception";
  } catch (const EIdSocketHandleError& e) {
    // The handler catches the wider class, so the class name is what pins down the particular
    // error.
    EXPECT_STREQ(e.ClassName(), "EIdCouldNotBindSocket");
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  }

  // Any other bind failure is a socket error with its number: here an address not of this host.
  TIdSocketHandle third;
  third.OpenSocket();
  // This address belongs to a range reserved for documentation, so no interface should carry it
  // and the bind fails with EADDRNOTAVAIL, 10049.
  third.IP = "192.0.2.1";
  try {
    third.BindSocket();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorNumber, 10049);
  }
}

TEST(IdSocketHandle, ConnectToAClosedPortFailsWithoutRaising) {
  const int port = FreePort();
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.BindSocket();
  handle.SetRemote("127.0.0.1", port);
  // The remote end can be read back before the connect, as SetRemote has already stored it.
  EXPECT_EQ(handle.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(handle.RemotePort(), port);
  // A refusal comes back as -1 with the reason in LastError, so the caller decides whether to
  // raise.
  EXPECT_EQ(handle.ConnectSocket(), -1);
  EXPECT_EQ(TIdStack::LastError(), 10061);
}

TEST(IdSocketHandle, ConnectSendReceiveAndWait) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.Expect("ping");
    c.Send("pong");
    c.Close();
  });
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.BindSocket();
  handle.SetRemote("127.0.0.1", peer.Port());
  ASSERT_EQ(handle.ConnectSocket(), 0);
  // The bind named no address or port. After the connect, the handle shows the local end that the
  // system settled on.
  EXPECT_EQ(handle.IP, "127.0.0.1");
  EXPECT_NE(handle.Port, 0);
  EXPECT_EQ(handle.RemotePort(), peer.Port());

  // The peer sends nothing until it has read "ping", so there can't be data yet, and a wait of 0
  // returns at once.
  EXPECT_FALSE(handle.WaitReadable(0));
  EXPECT_EQ(handle.SendBytes("ping", 4), 4);
  ASSERT_TRUE(handle.WaitReadable(5000));
  char buffer[16];
  std::string got;
  // TCP may deliver the four bytes in pieces, so they are gathered until complete. The assertion
  // on n also keeps a close or an error from looping forever.
  while (got.size() < 4) {
    int n = handle.ReceiveBytes(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "pong");
  // A close makes the socket readable too; the receive of 0 bytes is what tells it from data.
  ASSERT_TRUE(handle.WaitReadable(5000));
  EXPECT_EQ(handle.ReceiveBytes(buffer, sizeof buffer), 0);  // the peer's close
  EXPECT_EQ(peer.Finish(), "");

  handle.ShutdownAndClose();
  EXPECT_FALSE(handle.IsOpen());
  EXPECT_EQ(handle.IP, "");
  EXPECT_EQ(handle.RemoteIP(), "");
  // Waiting on a closed handle raises and doesn't return false, which would look like a timeout.
  EXPECT_THROW(handle.WaitReadable(0), EIdConnClosedGracefully);
}

TEST(IdSocketHandle, SendingToAResetPeerRaisesNoSignal) {
  // With the default action a SIGPIPE would end the test program.
  ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.Reset();
  });
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.BindSocket();
  handle.SetRemote("127.0.0.1", peer.Port());
  ASSERT_EQ(handle.ConnectSocket(), 0);
  // The peer's script has to be over, and the reset with it, before the first send.
  EXPECT_EQ(peer.Finish(), "");
  ASSERT_TRUE(handle.WaitReadable(5000));
  const std::string block(65536, 'x');
  int result = 0;
  // One send may still be accepted, so blocks follow until one fails, at most 50 of them or
  // 3,276,800 bytes.
  for (int i = 0; i < 50 && result >= 0; ++i) result = handle.SendBytes(block.data(), 65536);
  EXPECT_EQ(result, -1);
  const int error = TIdStack::LastError();
  // Which error shows depends on the call that meets the reset first: ECONNRESET becomes 10054,
  // and EPIPE becomes 10058.
  EXPECT_TRUE(error == 10058 || error == 10054) << error;
}

TEST(IdSocketHandle, WaitGivesTheIdleHookTurnsInSlices) {
  // The peer holds the connection open and sends nothing; data or a close would end the timed wait
  // early.
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.WaitClosed(5s);
  });
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.BindSocket();
  handle.SetRemote("127.0.0.1", peer.Port());
  ASSERT_EQ(handle.ConnectSocket(), 0);
  {
    TIdAntiFreeze hook;
    hook.IdleTimeOut = 20;
    int ran = 0;
    Application::PostMessage([&ran] { ++ran; });
    // The count runs on across hooks, so the test compares it with its value before the wait.
    const int pumps = TIdAntiFreeze::PumpCount();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(handle.WaitReadable(110));
    const auto spent = std::chrono::steady_clock::now() - start;
    // 20, 20, 20, 20, 20, 10: six empty slices, six pumping turns, the same total wait.
    EXPECT_EQ(TIdAntiFreeze::PumpCount() - pumps, 6);
    // The message is posted once and runs once, though six turns pump the queue.
    EXPECT_EQ(ran, 1);
    // The bound lies a little under the 110 ms asked for, to allow for timer rounding. There is no
    // upper bound, since a busy machine may take longer.
    EXPECT_GE(spent, 100ms);

    // A handler run by the hook that closes the socket ends an unlimited wait.
    Application::PostMessage([&handle] { handle.ShutdownAndClose(); });
    // Here -2 means no time limit. The wait has to notice after a pumping turn that its own handle
    // was closed, and not go on with the old socket.
    EXPECT_THROW(handle.WaitReadable(-2), EIdConnClosedGracefully);
  }
  // The handle is closed by now, which lets the peer's WaitClosed return before the script is
  // collected.
  EXPECT_EQ(peer.Finish(), "");
}

}  // namespace
