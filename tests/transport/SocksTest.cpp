// The SOCKS 4, 4A and 5 exchanges against a scripted proxy: the exact bytes sent, every reply the
// client must accept or refuse, and how the connection is left for the destination's data.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sockets/IdSocketHandle.h"
#include "support/IdException.h"
#include "support/PassThroughIntercept.h"
#include "support/ScriptedPeer.h"
#include "support/TestUtil.h"
#include "transport/IdIntercept.h"
#include "transport/IdSocks.h"
#include "transport/IdTCPClient.h"

namespace {

using namespace testing_support;

// The case tables fill this positionally, in the order version, auth, host, port, user, password.
// Reordering or inserting fields would silently shift their values, above all between the
// neighbouring strings. A test that needs no special values takes the defaults and sets the
// version alone.
struct Settings {
  TSocksVersion version = svSocks5;
  TSocksAuthentication auth = saNoAuthentication;
  std::string host = "origin.test";
  // Wider than a real port so that a case can pass 65536 + 80 and see only the low 16 bits, the
  // bytes 0 and 80, go out.
  int32_t port = 80;
  std::string user;
  std::string password;
};

// One step of the proxy's side: the bytes it must receive, then the bytes it answers.
struct Step {
  // Compared byte for byte, so a request with a wrong length byte or a missing terminating NUL
  // fails at this step and not later.
  std::string expect;
  // May be empty: the proxy then takes the request and says nothing, which the failure cases use
  // just before a close or reset.
  std::string send;
};

// Returns a client that is not yet connected. Host and Port name the destination, while the
// proxy's loopback address and port go only into the TSocksInfo, so a test can name a destination
// such as origin.test that is never looked up or reached.
std::unique_ptr<TIdTCPClient> MakeClient(const Settings& s, int proxy_port) {
  auto client = std::make_unique<TIdTCPClient>();
  client->Host = s.host;
  client->Port = s.port;
  TSocksInfo info;
  info.Version = s.version;
  info.Authentication = s.auth;
  info.Host = "127.0.0.1";
  info.Port = proxy_port;
  info.UserID = s.user;
  info.Password = s.password;
  client->SetSocksInfo(info);
  return client;
}

// The outcome of a call as plain values. The texts are copied into strings, so they can be
// compared after the exception itself is gone.
struct Caught {
  std::string class_name;  // empty when nothing was raised
  std::string message;
  // True for EIdSocksError and classes derived from it. It tells a failure of the SOCKS exchange
  // from an ordinary connection or socket error.
  bool socks_kind = false;
};

// Runs f and turns an EIdException into values, so a test can go on to check the connection and
// finish the peer. Any other exception type passes through and ends the test. An empty class_name
// is the sign of success that callers compare with "".
template <typename F>
Caught CatchFrom(F&& f) {
  try {
    f();
  } catch (const EIdException& e) {
    return {e.ClassName(), e.Message(), dynamic_cast<const EIdSocksError*>(&e) != nullptr};
  }
  return {};
}

// Plays the steps strictly in turn: an answer goes out only after its whole request has arrived. A
// client that sent its second request without waiting for the first answer would not be noticed
// here, but one that waits for more than the script answers gets stuck.
void RunScript(PeerConnection& c, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    c.Expect(step.expect, 5s);
    c.Send(step.send);
  }
}

// The SOCKS 5 request for `host` and `port` without authentication, answered with success.
std::vector<Step> Socks5Connect(const std::string& host, int port) {
  // Two steps: the offer of method 0 and its acceptance, then the connect request by name (type 3)
  // with a one-byte length, so the host may have at most 255 bytes. The port goes high byte first:
  // 443 becomes 1 and 187. The success reply is the last step, which lets a caller replace it
  // through back().send to get a refusal.
  return {{B({5, 1, 0}), B({5, 0})},
          {B({5, 1, 0, 3, static_cast<int>(host.size())}) + host + B({port >> 8, port & 0xFF}),
           B({5, 0, 0, 1, 127, 0, 0, 1, 0, 80})}};
}

// One row: the client's settings and the full conversation they must produce, up to the proxy's
// final success reply.
struct ExchangeCase {
  const char* name;
  Settings settings;
  std::vector<Step> steps;
};

// After a successful exchange nothing of the proxy's reply may be left unread and nothing of the
// destination's data may have been taken: the next bytes read are the destination's.
TEST(SocksExchange, SendsExactBytesAndLeavesTheStreamAtTheDestinationsFirstByte) {
  // The lengths sit on the limits. 300 bytes is cut to 255 by SOCKS 4 and ignored by SOCKS 5
  // without authentication. 200 + 54 = 254 is the most that SOCKS 4A user ID and host may have
  // together, and 249 the longest SOCKS 5 host. The rows just past these limits are in
  // SettingsThatDoNotFitAreRefusedBeforeAnythingIsSent.
  const std::string user300(300, 'u');
  const std::string user200(200, 'v');
  const std::string host54(54, 'h');
  const std::string host249(249, 'n');
  const std::string name255(255, 'b');
  // Ports are written as their two bytes, high byte first: 8080 is 0x1F, 0x90 and 443 is 1, 0xBB.
  // The replies differ on purpose in bound address type and length, because the client has to work
  // out from each reply where it ends.
  const std::vector<ExchangeCase> cases = {
      {"socks4 dotted host with user ID",
       {svSocks4, saNoAuthentication, "10.1.2.3", 8080, "fred", ""},
       {{B({4, 1, 0x1F, 0x90, 10, 1, 2, 3}) + "fred" + B({0}), B({0, 90, 0, 0, 0, 0, 0, 0})}}},
      // Port uses its low 16 bits; authentication and password play no part in SOCKS 4.
      {"socks4 LOCALHOST, empty user ID, port above 16 bits",
       {svSocks4, saUsernamePassword, "LOCALHOST", 65536 + 80, "", "secret"},
       {{B({4, 1, 0, 80, 127, 0, 0, 1, 0}), B({4, 90, 1, 2, 3, 4, 5, 6})}}},
      {"socks4 lower-case localhost",
       {svSocks4, saNoAuthentication, "localhost", 21, "", ""},
       {{B({4, 1, 0, 21, 127, 0, 0, 1, 0}), B({0, 90, 0, 0, 0, 0, 0, 0})}}},
      {"socks4 user ID of 300 bytes goes as its first 255",
       {svSocks4, saNoAuthentication, "127.0.0.1", 80, user300, ""},
       {{B({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(255, 'u') + B({0}),
         B({0, 90, 0, 0, 0, 0, 0, 0})}}},
      {"socks4a sends 0.0.0.1 and a dotted host as text",
       {svSocks4A, saNoAuthentication, "10.1.2.3", 80, "", ""},
       {{B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "10.1.2.3" + B({0}), B({0, 90, 0, 0, 0, 0, 0, 0})}}},
      {"socks4a host name with user ID",
       {svSocks4A, saNoAuthentication, "origin.test", 443, "bob", ""},
       {{B({4, 1, 1, 0xBB, 0, 0, 0, 1}) + "bob" + B({0}) + "origin.test" + B({0}),
         B({0, 90, 0, 0, 0, 0, 0, 0})}}},
      {"socks4a user ID and host of 254 bytes together fit",
       {svSocks4A, saNoAuthentication, host54, 80, user200, ""},
       {{B({4, 1, 0, 80, 0, 0, 0, 1}) + user200 + B({0}) + host54 + B({0}),
         B({0, 90, 0, 0, 0, 0, 0, 0})}}},
      // Without authentication the user ID is not sent, whatever its length.
      {"socks5 no authentication, reply bound to IPv4",
       {svSocks5, saNoAuthentication, "origin.test", 8080, user300, "pw"},
       {{B({5, 1, 0}), B({5, 0})},
        {B({5, 1, 0, 3, 11}) + "origin.test" + B({0x1F, 0x90}),
         B({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34})}}},
      {"socks5 dotted host goes as its four bytes, reply bound to IPv6",
       {svSocks5, saNoAuthentication, "127.0.0.1", 80, "", ""},
       {{B({5, 1, 0}), B({5, 0})},
        {B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
         B({5, 0, 0, 4}) + std::string(16, '\x01') + B({0, 80})}}},
      {"socks5 user name and password, reply bound to a name",
       {svSocks5, saUsernamePassword, "LOCALHOST", 21, "alice", "secret"},
       {{B({5, 1, 2}), B({5, 2})},
        {B({1, 5}) + "alice" + B({6}) + "secret", B({1, 0})},
        {B({5, 1, 0, 3, 9}) + "LOCALHOST" + B({0, 21}),
         B({5, 0, 0, 3, 11}) + "proxy.local" + B({0x04, 0x38})}}},
      // Version bytes of the replies are not checked; an unknown address type has 2 more bytes.
      {"socks5 empty user name and password, unknown bound address type",
       {svSocks5, saUsernamePassword, "origin.test", 80, "", ""},
       {{B({5, 1, 2}), B({0, 2})},
        {B({1, 0, 0}), B({9, 0})},
        {B({5, 1, 0, 3, 11}) + "origin.test" + B({0, 80}), B({0, 0, 0, 7, 0xAA, 1, 2})}}},
      {"socks5 longest host and credentials, bound name of 255 bytes",
       {svSocks5, saUsernamePassword, host249, 80, user200, std::string(53, 'p')},
       {{B({5, 1, 2}), B({5, 2})},
        {B({1, 200}) + user200 + B({53}) + std::string(53, 'p'), B({1, 0})},
        {B({5, 1, 0, 3, 249}) + host249 + B({0, 80}),
         B({5, 0, 0, 3, 255}) + name255 + B({0, 80})}}},
      {"socks5 IPv6 address goes as its 16 bytes",
       {svSocks5, saNoAuthentication, "2001:db8::a:1", 443, "", ""},
       {{B({5, 1, 0}), B({5, 0})},
        {B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 1, 1, 0xBB}),
         B({5, 0, 0, 4}) + std::string(16, '\x02') + B({1, 0xBB})}}},
      {"socks5 bound name of length 0",
       {svSocks5, saNoAuthentication, "origin.test", 80, "", ""},
       {{B({5, 1, 0}), B({5, 0})},
        {B({5, 1, 0, 3, 11}) + "origin.test" + B({0, 80}), B({5, 0, 0, 3, 0, 0, 80})}}},
  };

  for (const ExchangeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      RunScript(c, tc.steps);
      // The destination's part starts here. FIRST is held back until PING has come, so it cannot
      // arrive together with the last reply and be swallowed by the exchange.
      c.Expect("PING", 3s);
      c.Send("FIRST");
      if (!c.WaitClosed(5s)) throw PeerFailure("client did not close");
    });
    auto client = MakeClient(tc.settings, peer.Port());
    // The handler is set before OpenConnection so that it sees the texts from the start of
    // connecting. The list is compared as a whole, so an extra status would fail the case as much
    // as a missing one.
    std::vector<std::string> statuses;
    client->OnStatus = [&](TComponent*, TIdStatus, const std::string& text) {
      statuses.push_back(text);
    };
    // An assertion that leaves the test: with no connection the PING below could not be sent, and
    // the rows after this one are not run either.
    ASSERT_EQ(CatchFrom([&] { client->OpenConnection(); }).class_name, "");
    EXPECT_TRUE(client->IsConnected());
    // The proxy is reached by its address; the exchange itself reports nothing (the SOCKS 4 name
    // lookup included).
    EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to 127.0.0.1.", "Connected."}));
    std::string first(5, '\0');
    // Reads exactly five bytes. Reply bytes left behind would come first: if the port 0, 80 of the
    // last reply were unread, the result would be a NUL, "P" and "FIR" instead of FIRST.
    Caught failure = CatchFrom([&] {
      client->WriteText("PING");
      client->ReadBytes(first.data(), 5);
    });
    EXPECT_EQ(failure.class_name, "");
    EXPECT_EQ(first, "FIRST");
    // Closing has to come before Finish, since the script's last act is to wait up to five seconds
    // for the client to close.
    client->CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

struct Refusal {
  // The second byte of the reply in both protocols. The success values, 90 for SOCKS 4A and 0 for
  // SOCKS 5, are tested with the successful exchanges.
  int code;
  const char* class_name;
  const char* message;
};

// A refused request leaves the connection to the proxy open for the caller to close.
TEST(SocksExchange, ReplyCodesRaiseTheirOwnErrorAndLeaveTheConnectionOpen) {
  // 91 to 93 have errors of their own. 89 lies just below the granted code 90, and 0 and 255 are
  // the ends of the byte's range; these must all give the unknown error and not count as success.
  const std::vector<Refusal> socks4 = {
      {91, "EIdSocksRequestFailed", "Request rejected or failed."},
      {92, "EIdSocksRequestServerFailed", "Request rejected because SOCKS server cannot connect."},
      {93, "EIdSocksRequestIdentFailed",
       "Request rejected because the client program and identd report different user-ids."},
      {0, "EIdSocksUnknownError", "Unknown socks error."},
      {89, "EIdSocksUnknownError", "Unknown socks error."},
      {255, "EIdSocksUnknownError", "Unknown socks error."},
  };
  // 1 to 8 each have their own class and text. 9 is the first value past them and 255 the last
  // possible one, and both fall back to the unknown error.
  const std::vector<Refusal> socks5 = {
      {1, "EIdSocksServerGeneralError", "General SOCKS server failure."},
      {2, "EIdSocksServerPermissionError", "Connection not allowed by ruleset."},
      {3, "EIdSocksServerNetUnreachableError", "Network unreachable."},
      {4, "EIdSocksServerHostUnreachableError", "Host unreachable."},
      {5, "EIdSocksServerConnectionRefusedError", "Connection refused."},
      {6, "EIdSocksServerTTLExpiredError", "TTL expired."},
      {7, "EIdSocksServerCommandError", "Command not supported."},
      {8, "EIdSocksServerAddressError", "Address type not supported."},
      {9, "EIdSocksUnknownError", "Unknown socks error."},
      {255, "EIdSocksUnknownError", "Unknown socks error."},
  };
  // Holds a pointer so that the table is not copied; both tables live until the end of the test.
  struct Run {
    TSocksVersion version;
    const std::vector<Refusal>* refusals;
  };
  for (const Run& run : {Run{svSocks4A, &socks4}, Run{svSocks5, &socks5}}) {
    for (const Refusal& r : *run.refusals) {
      SCOPED_TRACE(std::string(run.version == svSocks5 ? "socks5 " : "socks4a ") +
                   std::to_string(r.code));
      Settings s;
      s.version = run.version;
      std::vector<Step> steps;
      if (run.version == svSocks5) {
        steps = Socks5Connect(s.host, s.port);
        // Only five bytes of what would be a ten-byte IPv4 reply are sent, and the proxy then
        // keeps the connection open. The client must therefore raise the error from the code at
        // once; waiting for the bound address would stall it.
        steps.back().send = B({5, r.code, 0, 1, 127});
      } else {
        // SOCKS 4A has a single request and a reply of fixed length, so the refusal is sent as all
        // eight bytes.
        steps = {
            {B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + s.host + B({0}), B({0, r.code, 0, 0, 0, 0, 0, 0})}};
      }
      ScriptedPeer peer([&](ScriptedPeer& p) {
        PeerConnection c = p.Accept();
        RunScript(c, steps);
        // The proxy does not hang up after refusing, so the connection the test finds open below
        // is really still open at both ends.
        if (!c.WaitClosed(5s)) throw PeerFailure("client did not close");
      });
      auto client = MakeClient(s, peer.Port());
      Caught caught = CatchFrom([&] { client->OpenConnection(); });
      EXPECT_EQ(caught.class_name, r.class_name);
      EXPECT_EQ(caught.message, r.message);
      EXPECT_TRUE(caught.socks_kind);
      EXPECT_TRUE(client->IsConnected());
      // A second attempt has to be turned away because the failed exchange did not close the
      // socket. The caller must call CloseConnection before it can try again.
      EXPECT_EQ(CatchFrom([&] { client->OpenConnection(); }).class_name, "EIdAlreadyConnected");
      client->CloseConnection();
      EXPECT_EQ(peer.Finish(), "");
    }
  }
}

// What the proxy does after its last answer. With kNone it stays connected and waits for the
// client to close, so the error must come from the answer itself.
enum class Fault { kNone, kClose, kReset };

// One failing exchange and the exact error it must end in. The message is only pointed to, so the
// text behind it must outlive the table.
struct FailureCase {
  const char* name;
  Settings settings;
  std::vector<Step> steps;  // the last step's answer is sent before the fault
  Fault fault;
  const char* class_name;
  const char* message;
};

// Covers answers the client must reject and proxies that go away in the middle. In SOCKS 5 a close
// or reset at any of the tested points becomes EIdSocksServerRespondError, whether no answer or
// part of one had arrived.
TEST(SocksExchange, RefusedMethodsAndCredentialsAndSilentProxies) {
  const std::string request5 = B({5, 1, 0, 3, 11}) + "origin.test" + B({0, 80});
  // Several rows keep respond.c_str(), so this string must stay unchanged and be declared before
  // the table.
  const std::string respond = "Socks server did not respond.";
  const Settings none5{svSocks5, saNoAuthentication, "origin.test", 80, "", ""};
  const Settings pass5{svSocks5, saUsernamePassword, "origin.test", 80, "al", "pw"};
  // Version 1, then user name and password, each behind its own length byte: 1, 2, "al", 2, "pw".
  const std::string auth5 = B({1, 2}) + "al" + B({2}) + "pw";
  // The client offers exactly one method, so it accepts only that one back. An answer of 0 to an
  // offer of 2 is an error even though it asks for less: the client does not go on without the
  // credentials it was set up to use.
  const std::vector<FailureCase> cases = {
      {"offer without authentication answered with method 2",
       none5,
       {{B({5, 1, 0}), B({5, 2})}},
       Fault::kNone,
       "EIdSocksAuthMethodError",
       "Invalid socks authentication method."},
      {"offer of user name and password answered with method 0",
       pass5,
       {{B({5, 1, 2}), B({5, 0})}},
       Fault::kNone,
       "EIdSocksAuthMethodError",
       "Invalid socks authentication method."},
      {"no acceptable method",
       none5,
       {{B({5, 1, 0}), B({5, 255})}},
       Fault::kNone,
       "EIdSocksAuthMethodError",
       "Invalid socks authentication method."},
      {"credentials refused",
       pass5,
       {{B({5, 1, 2}), B({5, 2})}, {auth5, B({1, 1})}},
       Fault::kNone,
       "EIdSocksAuthError",
       "Authentication error to socks server."},
      {"close after the method offer",
       none5,
       {{B({5, 1, 0}), ""}},
       Fault::kClose,
       "EIdSocksServerRespondError",
       respond.c_str()},
      {"reset after the method offer",
       none5,
       {{B({5, 1, 0}), ""}},
       Fault::kReset,
       "EIdSocksServerRespondError",
       respond.c_str()},
      {"close after half a method answer",
       none5,
       {{B({5, 1, 0}), B({5})}},
       Fault::kClose,
       "EIdSocksServerRespondError",
       respond.c_str()},
      {"close after the credentials",
       pass5,
       {{B({5, 1, 2}), B({5, 2})}, {auth5, ""}},
       Fault::kClose,
       "EIdSocksServerRespondError",
       respond.c_str()},
      {"close inside the connect reply",
       none5,
       {{B({5, 1, 0}), B({5, 0})}, {request5, B({5, 0, 0})}},
       Fault::kClose,
       "EIdSocksServerRespondError",
       respond.c_str()},
      {"close inside the bound name",
       none5,
       {{B({5, 1, 0}), B({5, 0})}, {request5, B({5, 0, 0, 3, 10}) + "abcd"}},
       Fault::kClose,
       "EIdSocksServerRespondError",
       respond.c_str()},
      // SOCKS 4 lets the connection's own error through.
      {"socks4 close after the request",
       {svSocks4, saNoAuthentication, "127.0.0.1", 80, "", ""},
       {{B({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""}},
       Fault::kClose,
       "EIdConnClosedGracefully",
       "Connection Closed Gracefully."},
      {"socks4a close after half a reply",
       {svSocks4A, saNoAuthentication, "h", 80, "", ""},
       {{B({4, 1, 0, 80, 0, 0, 0, 1, 0, 'h', 0}), B({0, 90, 0, 0})}},
       Fault::kClose,
       "EIdConnClosedGracefully",
       "Connection Closed Gracefully."},
  };

  for (const FailureCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      RunScript(c, tc.steps);
      if (tc.fault == Fault::kClose) {
        c.Close();
      } else if (tc.fault == Fault::kReset) {
        // The reset row has an empty answer, so there are no bytes in flight for the reset to
        // throw away and the result does not depend on timing.
        c.Reset();
      } else if (!c.WaitClosed(5s)) {
        // Reached only for Fault::kNone, since the two branches above end the connection from the
        // proxy's side.
        throw PeerFailure("client did not close");
      }
    });
    auto client = MakeClient(tc.settings, peer.Port());
    Caught caught = CatchFrom([&] { client->OpenConnection(); });
    EXPECT_EQ(caught.class_name, tc.class_name);
    EXPECT_EQ(caught.message, tc.message);
    // Needed after a failure too: in the kNone rows the script is still waiting for this close.
    client->CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
  }
}

// Settings whose request cannot be written are refused before the proxy sees a single byte.
// A SOCKS 4 request has room for an IPv4 address only, and a 4A proxy resolves names to IPv4.
TEST(SocksExchange, Socks4CannotCarryAnIPv6Destination) {
  for (TSocksVersion version : {svSocks4, svSocks4A}) {
    SCOPED_TRACE(version == svSocks4 ? "socks4" : "socks4a");
    // Filled by the peer's script through a reference, so it is declared before the peer and read
    // only after Finish.
    std::string received;
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      // Collects whatever arrives until the client closes. The script accepts a connection first,
      // so the test is about bytes sent and does not demand that the client refuse before
      // connecting.
      received = c.ReadUntilClosed(5s);
    });
    auto client = MakeClient({version, saNoAuthentication, "::1", 80, "", ""}, peer.Port());
    Caught caught = CatchFrom([&] { client->OpenConnection(); });
    // This is reported as a socket error and not as a SOCKS settings error, unlike the lengths and
    // NULs that do not fit a request.
    EXPECT_EQ(caught.class_name, "EIdSocketError");
    EXPECT_EQ(caught.message,
              "Socket Error # 10047\r\nAddress family not supported by protocol family.");
    client->CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
    EXPECT_EQ(received, "");
  }
}

TEST(SocksExchange, SettingsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  // The sizes are one past the accepted ones: 200 + 55 = 255 for SOCKS 4A, a host of 250 for SOCKS
  // 5, and 200 + 54 = 254 for SOCKS 5 credentials. The strings with a NUL are built with an
  // explicit length, or they would end at it. SOCKS 4 ends a text field at NUL, so in "me\0GET /"
  // the part after it would fall outside the user ID.
  const std::vector<std::pair<const char*, Settings>> cases = {
      {"socks4a user ID and host of 255 bytes",
       {svSocks4A, saNoAuthentication, std::string(55, 'h'), 80, std::string(200, 'u'), ""}},
      {"socks4a user ID of 300 bytes",
       {svSocks4A, saNoAuthentication, "h", 80, std::string(300, 'u'), ""}},
      {"socks4a NUL inside the host",
       {svSocks4A, saNoAuthentication, std::string("a\0b", 3), 80, "", ""}},
      {"socks4 NUL inside the user ID",
       {svSocks4, saNoAuthentication, "127.0.0.1", 80, std::string("me\0GET /", 8), ""}},
      {"socks5 host of 250 bytes",
       {svSocks5, saNoAuthentication, std::string(250, 'h'), 80, "", ""}},
      {"socks5 user name and password of 254 bytes",
       {svSocks5, saUsernamePassword, "h", 80, std::string(200, 'u'), std::string(54, 'p')}},
      {"socks5 user name of 256 bytes",
       {svSocks5, saUsernamePassword, "h", 80, std::string(256, 'u'), ""}},
  };
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    std::string received;
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      received = c.ReadUntilClosed(5s);
    });
    auto client = MakeClient(settings, peer.Port());
    Caught caught = CatchFrom([&] { client->OpenConnection(); });
    // SOCKS 4 cuts a user ID of 300 bytes, but in 4A the same ID is refused with this error. Each
    // row gives the same class and text whichever field is too long.
    EXPECT_EQ(caught.class_name, "EIdSocksSettingsError");
    EXPECT_EQ(caught.message, "Socks settings do not fit in a socks request.");
    EXPECT_TRUE(caught.socks_kind);
    client->CloseConnection();
    EXPECT_EQ(peer.Finish(), "");
    EXPECT_EQ(received, "");
  }
}

// A secure channel starts on the connection the proxy made, so the exchange with the proxy must
// go around it.
TEST(SocksExchange, AnInterceptStartsOnlyOnceTheProxyHasConnected) {
  ScriptedPeer proxy([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    RunScript(c, Socks5Connect("origin.test", 443));
    c.Expect("hello");
    c.Send("world");
  });
  // Declared before the client, which is handed its address, so that it is destroyed after the
  // client.
  PassThroughIntercept intercept;
  auto client =
      MakeClient(Settings{svSocks5, saNoAuthentication, "origin.test", 443, "", ""}, proxy.Port());
  // Set and enabled before connecting, which is the order that would expose an intercept started
  // too early, while the SOCKS requests are still to be sent.
  client->SetIntercept(&intercept);
  client->SetInterceptEnabled(true);
  client->OpenConnection();
  EXPECT_TRUE(client->InterceptEnabled());
  EXPECT_EQ(intercept.attached_after_, "");
  client->WriteText("hello");
  EXPECT_EQ(client->ReadAvailable(), "world");
  // The intercept must have seen the destination's data alone. Had the exchange gone through it,
  // the SOCKS requests would stand in front of "hello".
  EXPECT_EQ(intercept.sent_, "hello");
  client->CloseConnection();
  EXPECT_EQ(proxy.Finish(), "");
}

// The exchange over bytes in memory, without a connection: a proxy that takes only the requests
// of its script, byte for byte, and answers each with the script's bytes. A read beyond what it
// answered fails as a closed connection does.
class MemoryProxy {
 public:
  // Both channel functions capture this, so a MemoryProxy must stay where it was built: the
  // functions in a copy would still work on the original object.
  explicit MemoryProxy(std::vector<Step> steps) : steps_(std::move(steps)) {
    channel_.Write = [this](const std::string& bytes) {
      // Each Write call must carry one complete request, as it is compared with the whole expected
      // text; a request split over two calls is rejected. The index is tested first, so a request
      // after the last step does not read past the script.
      if (next_ >= steps_.size() || bytes != steps_[next_].expect)
        throw PeerFailure("proxy: unexpected request " + testing::PrintToString(bytes));
      // The answer is added behind those not yet read, and the step is used up, so that the same
      // request sent twice fails.
      answers_ += steps_[next_++].send;
    };
    channel_.Read = [this](uint8_t* buffer, int count) {
      // A read gets all it asks for or nothing: asking for five bytes when four are left throws
      // and leaves the four unread. The subtraction cannot wrap, because read_ grows only by
      // amounts that passed this test.
      if (answers_.size() - read_ < static_cast<size_t>(count))
        throw EIdConnClosedGracefully("Connection Closed Gracefully.");
      answers_.copy(reinterpret_cast<char*>(buffer), static_cast<size_t>(count), read_);
      read_ += static_cast<size_t>(count);
    };
  }
  // Refers to a member, so it is valid only while the proxy lives.
  TIdSocksChannel& Channel() { return channel_; }
  // What the client has not read of the answers.
  std::string Unread() const { return answers_.substr(read_); }

 private:
  std::vector<Step> steps_;
  // Index of the step whose request is expected next; equal to the number of steps once the script
  // is done.
  size_t next_ = 0;
  // All answers given so far, in order. Bytes already read stay in it, and read_ marks where the
  // unread part begins.
  std::string answers_;
  // Never more than answers_.size(), which keeps substr in Unread within its range.
  size_t read_ = 0;
  TIdSocksChannel channel_;
};

// Every reply is read to its own end and not a byte further, whatever address the proxy says it
// bound; a reply cut short fails the way its protocol says.
TEST(SocksReplies, EachReplyIsReadToItsEndAndNoFurther) {
  const std::string request5 = B({5, 1, 0, 3, 11}) + "origin.test" + B({0, 80});
  const std::string request4a = B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "origin.test" + B({0});
  const std::string respond = "EIdSocksServerRespondError";
  // The good SOCKS 5 replies differ in what follows their first five bytes: five more for IPv4,
  // seventeen for IPv6, the name and two port bytes for a name, and only the two port bytes for a
  // name of length 0 or an unknown type.
  struct Case {
    const char* name;
    TSocksVersion version;
    std::string connect_reply;  // followed by the destination's "DATA" unless it fails
    std::string raised;         // the class raised; empty: the exchange succeeds
  } cases[] = {
      {"socks5 bound IPv4", svSocks5, B({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34}), ""},
      {"socks5 bound IPv6", svSocks5, B({5, 0, 0, 4}) + std::string(16, '\x07') + B({0, 80}), ""},
      {"socks5 bound name", svSocks5, B({5, 0, 0, 3, 5}) + "proxy" + B({0, 80}), ""},
      {"socks5 bound name of length 0", svSocks5, B({5, 0, 0, 3, 0, 0, 80}), ""},
      {"socks5 unknown bound address type: one byte and a port", svSocks5,
       B({5, 0, 0, 9, 0xAA, 0, 80}), ""},
      {"socks5 refusal decided on its first five bytes", svSocks5, B({5, 5, 0, 1, 10}),
       "EIdSocksServerConnectionRefusedError"},
      {"socks5 reply cut in its head", svSocks5, B({5, 0, 0, 1}), respond},
      {"socks5 reply cut in the bound IPv6 address", svSocks5,
       B({5, 0, 0, 4}) + std::string(10, '\x07'), respond},
      {"socks5 reply cut in the bound name", svSocks5, B({5, 0, 0, 3, 200}) + "proxy", respond},
      {"socks4a granted", svSocks4A, B({0, 90, 0, 80, 10, 0, 0, 1}), ""},
      {"socks4a refused", svSocks4A, B({0, 91, 0, 0, 0, 0, 0, 0}), "EIdSocksRequestFailed"},
      {"socks4a reply cut short: the connection's own error", svSocks4A, B({0, 90, 0, 80}),
       "EIdConnClosedGracefully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool whole = c.raised.empty();
    // DATA is added only where the exchange succeeds. Behind a cut reply it would pass for the
    // missing part: the four bytes of the short SOCKS 4A reply plus DATA make eight, a complete
    // granted reply.
    const std::string answer = c.connect_reply + (whole ? "DATA" : "");
    std::vector<Step> steps;
    if (c.version == svSocks5)
      steps = {{B({5, 1, 0}), B({5, 0})}, {request5, answer}};
    else
      steps = {{request4a, answer}};
    MemoryProxy proxy(steps);
    TSocksInfo info;
    info.Version = c.version;
    const Caught caught = CatchFrom([&] {
      NegotiateSocks(info, {"origin.test", 80, ""}, proxy.Channel());
    });
    // The empty string stands for success on both sides, so this one comparison serves the good
    // and the failing rows.
    EXPECT_EQ(caught.class_name, c.raised);
    if (whole) {
      // Catches errors in both directions: reading too little leaves reply bytes in front of DATA,
      // and reading too much takes away its first letters.
      EXPECT_EQ(proxy.Unread(), "DATA");
    }
  }
}

// A SOCKS 5 proxy that takes only the right form of each destination: an address as its bytes
// (type 1 for IPv4, 4 for IPv6), only a name as text (type 3) for the proxy to resolve.
TEST(SocksRequests, AddressesGoAsTheirBytesAndOnlyNamesAsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", B({1, 127, 0, 0, 1})},
      {"10.200.3.4", B({1, 10, 200, 3, 4})},
      {"::1", B({4}) + std::string(15, '\0') + B({1})},
      {"origin.test", B({3, 11}) + "origin.test"},
      // Not four decimal parts: a name as far as the client knows.
      {"127.1", B({3, 5}) + "127.1"},
      {"256.0.0.1", B({3, 9}) + "256.0.0.1"},
  };
  for (const auto& [host, address] : cases) {
    SCOPED_TRACE(host);
    // The address is placed between the fixed head 5, 1, 0 and port 8080 as 0x1F, 0x90. A
    // destination sent in another form does not match the step and gets no answer.
    MemoryProxy proxy(
        {{B({5, 1, 0}), B({5, 0})},
         {B({5, 1, 0}) + address + B({0x1F, 0x90}), B({5, 0, 0, 1, 10, 0, 0, 1, 0, 80})}});
    TSocksInfo info;
    info.Version = svSocks5;
    EXPECT_EQ(CatchFrom([&] {
                NegotiateSocks(info, {host, 8080, ""}, proxy.Channel());
              }).class_name,
              "");
    EXPECT_EQ(proxy.Unread(), "");
  }
}

}  // namespace
