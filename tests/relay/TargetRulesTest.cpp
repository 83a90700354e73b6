// The built program with target rules in force, as a public web server would run it: refused
// targets get their page with status 403 and one line on standard error, and are never connected
// to (listeners on 127.0.0.1 and ::1 prove it); an allow entry lets one internal host through;
// through a proxy the relay hands over the address it checked, never the name. Each test runs in
// a network of its own, so that nothing it refuses could leave the machine even by mistake.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "PrivateNetwork.h"
#include "RelayFixture.h"
#include "ScriptedPeer.h"
#include "TestUtil.h"
#include "Tripwire.h"
#include "relay/Pages.h"
#include "relay/Settings.h"

namespace {

using namespace testing_support;

constexpr std::string_view kRefused = "Forbidden by the relay's settings";

// An origin that answers HEAD and GET of one path with a small text.
void ServeText(PeerConnection& c, const std::string& text) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(text.size()) + "\r\n\r\n";
  c.ReadHeaderBlock();
  c.Send(head);
  c.ReadHeaderBlock();
  c.Send(head + text);
}

// The relay's one log line for a refusal names the address, and the rule in parentheses.
void ExpectRefusalLogged(const RunResult& r, const std::string& rule) {
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(std::string(kRefused) + " (" + rule), std::string::npos) << r.err;
}

TEST(TargetRules, PublicRefusesEveryInternalSpellingWithoutConnecting) {
  EnterPrivateNetwork();
  Tripwire wire;
  const std::string port = std::to_string(wire.Port());
  const std::map<std::string, std::string> env = {{"TARNWICK_TARGETS", "public"}};
  // Loopback in every spelling the resolver takes, and the IPv6 forms that lead to it.
  const char* hosts[] = {"127.0.0.1",
                         "localhost",
                         "LOCALHOST",
                         "2130706433",
                         "0x7f.1",
                         "127.1",
                         "0.0.0.0",
                         "[::1]",
                         "[::]",
                         "[::ffff:127.0.0.1]",
                         "[64:ff9b::7f00:1]",
                         "[2002:7f00:1::1]"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    const std::string url = std::string("http://") + host + ":" + port + "/f";
    const RunResult r = RunRelay(url, std::chrono::seconds(20), env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Pages::HttpInformationError(403, url, kRefused));
    ExpectRefusalLogged(r, "TARNWICK_TARGETS=public: ");
  }
  // Every private and special block of both families, the metadata address and a low port:
  // refused before any connect, so nothing leaves the machine. HTTPS alike.
  const char* urls[] = {"http://10.1.2.3/",
                        "http://172.16.0.1/",
                        "http://192.168.1.1/",
                        "http://169.254.169.254/latest/meta-data/",
                        "http://100.64.0.1/",
                        "http://192.0.0.8/",
                        "http://192.0.2.1/",
                        "http://198.18.0.1/",
                        "http://198.51.100.1/",
                        "http://203.0.113.1/",
                        "http://224.0.0.1/",
                        "http://240.0.0.1/",
                        "http://255.255.255.255/",
                        "http://[fd00::1]/",
                        "http://[fe80::1]/",
                        "http://[ff02::1]/",
                        "http://[2001:db8::1]/",
                        "http://[2001::1]/",
                        "http://[100::1]/",
                        "http://[::ffff:10.0.0.1]/",
                        "http://[64:ff9b::a9fe:a9fe]/",
                        "https://192.168.1.1/",
                        "http://8.8.8.8:25/",
                        "http://8.8.8.8:1023/"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const RunResult r = RunRelay(url, std::chrono::seconds(20), {{"TARNWICK_TARGETS", "Public"}});
    EXPECT_EQ(r.out, Pages::HttpInformationError(403, url, kRefused));
    ExpectRefusalLogged(r, "TARNWICK_TARGETS=public: ");
  }
  // FTP gets the connect page.
  const RunResult r = RunRelay("ftp://127.0.0.1/f", std::chrono::seconds(20), env);
  EXPECT_EQ(r.out, Pages::FtpConnectError(403, "ftp://127.0.0.1/f"));
  ExpectRefusalLogged(r, "TARNWICK_TARGETS=public: 127.0.0.1 is in 127.0.0.0/8");
  EXPECT_FALSE(wire.Touched());
}

TEST(TargetRules, AnAllowedInternalHostIsRelayedButNotItsRedirectElsewhere) {
  EnterPrivateNetwork();
  Tripwire wire;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(wire.Port()) + "/x";
  ScriptedPeer origin("127.0.0.2", 0, [&](ScriptedPeer& p) {
    {
      PeerConnection c = p.Accept();
      ServeText(c, "inside\n");
    }
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    c.Send("HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "\r\nContent-Length: 0\r\n\r\n");
    c.WaitClosed(10s);
  });
  const std::map<std::string, std::string> env = {{"TARNWICK_TARGETS", "public"},
                                                  {"TARNWICK_ALLOW_HOSTS", "127.0.0.2"}};
  const std::string base = "http://127.0.0.2:" + std::to_string(origin.Port());
  RunResult r = RunRelay(base + "/in", std::chrono::seconds(20), env);
  EXPECT_EQ(SplitResponse(r.out).second, "inside\n");
  EXPECT_EQ(r.err, "");
  r = RunRelay(base + "/away", std::chrono::seconds(20), env);
  EXPECT_EQ(r.out, Pages::HttpInformationError(403, elsewhere, kRefused));
  ExpectRefusalLogged(r, "TARNWICK_ALLOW_HOSTS has no entry for it");
  EXPECT_EQ(origin.Finish(), "");
  EXPECT_FALSE(wire.Touched());
}

// An IPv4-mapped address is fetched from the IPv4 address it carries, whether the rules let
// every target through or allow that one alone (under Wine as well, where an IPv6 socket would
// not reach it).
TEST(TargetRules, AMappedAddressIsFetchedFromTheIPv4ItCarries) {
  EnterPrivateNetwork();
  const std::map<std::string, std::string> envs[] = {
      {{"TARNWICK_TARGETS", "any"}},
      {{"TARNWICK_TARGETS", "public"}, {"TARNWICK_ALLOW_HOSTS", "127.0.0.2"}}};
  ScriptedPeer origin("127.0.0.2", 0, [&](ScriptedPeer& p) {
    for (size_t i = 0; i < std::size(envs); ++i) {
      PeerConnection c = p.Accept();
      ServeText(c, "mapped\n");
      c.WaitClosed(10s);
    }
  });
  const std::string url = "http://[::ffff:127.0.0.2]:" + std::to_string(origin.Port()) + "/f";
  for (const auto& env : envs) {
    SCOPED_TRACE(env.size());
    const RunResult r = RunRelay(url, std::chrono::seconds(20), env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(SplitResponse(r.out).second, "mapped\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(origin.Finish(), "");
}

// User information in an address changes nothing about which targets are fetched.
TEST(TargetRules, UserInformationLeavesTheRulesAsTheyAre) {
  EnterPrivateNetwork();
  Tripwire wire;
  ScriptedPeer origin("127.0.0.2", 0, [&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    ServeText(c, "inside\n");
    c.WaitClosed(10s);
  });
  RunResult r = RunRelay("http://alice:s3cret@127.0.0.2:" + std::to_string(origin.Port()) + "/in",
                         std::chrono::seconds(20),
                         {{"TARNWICK_TARGETS", "public"}, {"TARNWICK_ALLOW_HOSTS", "127.0.0.2"}});
  EXPECT_EQ(SplitResponse(r.out).second, "inside\n");
  EXPECT_EQ(r.err, "");
  const std::string refused = "http://alice:s3cret@127.0.0.1:" + std::to_string(wire.Port()) + "/x";
  r = RunRelay(refused, std::chrono::seconds(20), {{"TARNWICK_TARGETS", "public"}});
  EXPECT_EQ(r.out, Pages::HttpInformationError(403, refused, kRefused));
  ExpectRefusalLogged(r, "TARNWICK_TARGETS=public");
  EXPECT_EQ(r.err.find("alice"), std::string::npos) << r.err;
  EXPECT_EQ(origin.Finish(), "");
  EXPECT_FALSE(wire.Touched());
}

TEST(TargetRules, DenyByNameSuffixAndBlockWinsOverAllow) {
  EnterPrivateNetwork();
  Tripwire wire;
  const std::string port = std::to_string(wire.Port());
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    std::string rule;
  } cases[] = {
      {{{"TARNWICK_DENY_HOSTS", "other.example LocalHost"}}, "localhost", "\"LocalHost\""},
      {{{"TARNWICK_DENY_HOSTS", ".localhost"}}, "localhost.", "\".localhost\""},
      {{{"TARNWICK_DENY_HOSTS", "10.0.0.0/8 127.0.0.0/8"}}, "127.0.0.1", "\"127.0.0.0/8\""},
      {{{"TARNWICK_DENY_HOSTS", "127.0.0.0/8"}}, "[::ffff:127.0.0.1]", "\"127.0.0.0/8\""},
      {{{"TARNWICK_DENY_HOSTS", "::1/128"}}, "[::1]", "\"::1/128\""},
      {{{"TARNWICK_DENY_HOSTS", "127.0.0.1"}, {"TARNWICK_ALLOW_HOSTS", "localhost"}},
       "localhost",
       "\"127.0.0.1\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.rule);
    const std::string url = "http://" + tc.host + ":" + port + "/f";
    const RunResult r = RunRelay(url, std::chrono::seconds(20), tc.env);
    EXPECT_EQ(r.out, Pages::HttpInformationError(403, url, kRefused));
    ExpectRefusalLogged(r, "TARNWICK_DENY_HOSTS entry " + tc.rule);
  }
  EXPECT_FALSE(wire.Touched());
}

TEST(TargetRules, BadValuesFailClosed) {
  EnterPrivateNetwork();
  Tripwire wire;
  const std::string url = "http://127.0.0.1:" + std::to_string(wire.Port()) + "/f";
  // An unknown word counts as public.
  RunResult r = RunRelay(url, std::chrono::seconds(20), {{"TARNWICK_TARGETS", "everything"}});
  EXPECT_EQ(r.out, Pages::HttpInformationError(403, url, kRefused));
  EXPECT_TRUE(
      r.err.starts_with("tarnwick: TARNWICK_TARGETS=\"everything\" is neither \"any\" "
                        "nor \"public\"; using public\n"))
      << r.err;
  // An unreadable deny entry refuses every target, even a public one, before any lookup.
  r = RunRelay("http://8.8.8.8/", std::chrono::seconds(20),
               {{"TARNWICK_DENY_HOSTS", "ok.example *.bad"}});
  EXPECT_EQ(r.out, Pages::HttpInformationError(403, "http://8.8.8.8/", kRefused));
  EXPECT_TRUE(
      r.err.starts_with("tarnwick: TARNWICK_DENY_HOSTS entry \"*.bad\" is not a host "
                        "name, a domain suffix or an address block; every target is "
                        "refused\n"))
      << r.err;
  EXPECT_FALSE(wire.Touched());

  // An unreadable allow entry is left out; the others stay.
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    ServeText(c, "allowed\n");
  });
  r = RunRelay("http://127.0.0.1:" + std::to_string(origin.Port()) + "/f", std::chrono::seconds(20),
               {{"TARNWICK_TARGETS", "public"}, {"TARNWICK_ALLOW_HOSTS", "[bad] 127.0.0.1"}});
  EXPECT_EQ(SplitResponse(r.out).second, "allowed\n");
  EXPECT_EQ(r.err,
            "tarnwick: TARNWICK_ALLOW_HOSTS entry \"[bad]\" is not a host name, a domain suffix "
            "or an address block; it is left out\n");
  EXPECT_EQ(origin.Finish(), "");
}

// Through a proxy the relay resolves the target itself and hands over the checked address: a
// name that resolves to a private address never reaches the proxy.
TEST(TargetRules, ProxiesGetTheCheckedAddressNeverTheName) {
  EnterPrivateNetwork();
  const std::map<std::string, std::string> allow_localhost = {
      {"TARNWICK_TARGETS", "public"}, {"TARNWICK_ALLOW_HOSTS", "localhost"}};
  struct Case {
    const char* scheme;
    std::string greeting;  // what the proxy must read, with the destination by address
    std::string answer;
  } cases[] = {
      {"socks5", std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)},
      {"socks4a", std::string("\x04\x01\x1f\x90\x7f\x00\x00\x01\x00", 9),
       std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.scheme);
    ScriptedPeer socks([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      c.Expect(tc.greeting);
      c.Send(tc.answer);
      if (tc.scheme == std::string("socks5")) {
        // connect to 127.0.0.1:8080 by address (type 1), not "localhost"
        c.Expect(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10));
        c.Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
      }
      ServeText(c, "via socks\n");
    });
    auto env = allow_localhost;
    env["TARNWICK_PROXY"] = std::string(tc.scheme) + "://127.0.0.1:" + std::to_string(socks.Port());
    const RunResult r = RunRelay("http://localhost:8080/f", std::chrono::seconds(20), env);
    EXPECT_EQ(SplitResponse(r.out).second, "via socks\n");
    EXPECT_EQ(socks.Finish(), "");
  }

  // An HTTP proxy gets the address in the request line and the name in "Host".
  ScriptedPeer http_proxy([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    for (const char* method : {"HEAD", "GET"}) {
      const std::string head = c.ReadHeaderBlock();
      if (!head.starts_with(std::string(method) +
                            " http://127.0.0.1:8080/f HTTP/1.1\r\nHost: localhost:8080\r\n"))
        throw PeerFailure("unexpected request: " + head);
      c.Send(
          std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n") +
          (method == std::string("GET") ? "ok\n" : ""));
    }
  });
  auto env = allow_localhost;
  env["TARNWICK_PROXY"] = "http://127.0.0.1:" + std::to_string(http_proxy.Port());
  RunResult r = RunRelay("http://localhost:8080/f", std::chrono::seconds(20), env);
  EXPECT_EQ(SplitResponse(r.out).second, "ok\n");
  EXPECT_EQ(http_proxy.Finish(), "");

  // Without the allow entry the name is refused before the proxy is asked.
  ScriptedPeer untouched([](ScriptedPeer& p) {
    if (!p.NoConnection(1500ms)) throw PeerFailure("the proxy was asked");
  });
  for (const char* scheme : {"socks5", "socks4a", "http"}) {
    SCOPED_TRACE(scheme);
    r = RunRelay("http://localhost:8080/f", std::chrono::seconds(20),
                 {{"TARNWICK_TARGETS", "public"},
                  {"TARNWICK_PROXY",
                   std::string(scheme) + "://127.0.0.1:" + std::to_string(untouched.Port())}});
    EXPECT_EQ(r.out, Pages::HttpInformationError(403, "http://localhost:8080/f", kRefused));
    ExpectRefusalLogged(r, "TARNWICK_TARGETS=public: 127.0.0.1 is in 127.0.0.0/8");
  }
  // A name the relay cannot resolve itself is refused too: the proxy would resolve it unseen.
  r = RunRelay("http://no-such-host.invalid/f", std::chrono::seconds(20),
               {{"TARNWICK_TARGETS", "public"},
                {"TARNWICK_PROXY", "socks5://127.0.0.1:" + std::to_string(untouched.Port())}});
  EXPECT_EQ(r.out, Pages::HttpInformationError(403, "http://no-such-host.invalid/f", kRefused));
  ExpectRefusalLogged(r, "the relay cannot resolve no-such-host.invalid itself");
  EXPECT_EQ(untouched.Finish(), "");
}

// FTP: a refused control connection gets the connect page; a PASV reply naming another address
// still leads only to the server that passed the checks.
class TargetRulesFtp : public RelayFixture {
 protected:
  void SetUp() override { EnterPrivateNetwork(); }
};

TEST_F(TargetRulesFtp, ControlAndDataConnections) {
  Settings::TRelaySettings settings;
  settings.Targets.PublicOnly = true;
  NewTransfer(settings);
  Tripwire wire;
  EXPECT_EQ(FetchFtp("ftp://127.0.0.1/f", wire.Port()), 0);
  EXPECT_EQ(Output(), Pages::FtpConnectError(403, "ftp://127.0.0.1/f"));
  EXPECT_FALSE(wire.Touched());

  settings.Targets.AllowListSet = true;
  settings.Targets.Allow.push_back(*TIdHostPattern::Parse("127.0.0.1"));
  settings.FtpMode = Settings::TFtpMode::Passive;
  NewTransfer(settings);
  ScriptedPeer data([](ScriptedPeer& p) {
    PeerConnection d = p.Accept();
    d.Send("data");
    d.Close();
  });
  ScriptedPeer server([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    ServeRelayLogin(c);
    c.ExpectLine("SIZE /f");
    c.Send("213 4\r\n");
    c.ExpectLine("MDTM /f");
    c.Send("502 MDTM not implemented.\r\n");
    c.ExpectLine("PASV");
    c.Send("227 Entering Passive Mode (10,9,8,7," + std::to_string(data.Port() / 256) + "," +
           std::to_string(data.Port() % 256) + ")\r\n");
    c.ExpectLine("retr /f");
    c.Send("150 here\r\n226 done\r\n");
    c.ExpectLine("Quit");
  });
  EXPECT_EQ(FetchFtp("ftp://127.0.0.1/f", server.Port()), 0);
  EXPECT_EQ(SplitResponse(Output()).second, "data");
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(data.Finish(), "");
}

}  // namespace
