// User information in addresses: HTTP and HTTPS send it as Basic credentials to the visitor's own
// origin only, FTP logs in with it; unusable user information gets the address page, and no log
// line ever shows any of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MemoryChannel.h"
#include "RelayFixture.h"
#include "ScriptedPeer.h"
#include "TestUtil.h"
#include "relay/Failure.h"
#include "relay/FtpFetch.h"
#include "relay/Pages.h"
#include "relay/Settings.h"
#include "relay/Tarnwick.h"
#include "relay/UserInfo.h"

namespace {

using namespace testing_support;

TEST(UserInfo, SplitOffTheAuthorityAndDecoded) {
  struct Case {
    std::string address;
    std::string without;
    bool has_credentials;
    std::string user, password;
    bool usable;
  } cases[] = {
      {"http://alice:s3cret@h:8080/x", "http://h:8080/x", true, "alice", "s3cret", true},
      {"http://alice@h/x", "http://h/x", true, "alice", "", true},
      {"http://alice:@h/x", "http://h/x", true, "alice", "", true},
      // Escapes are decoded after the split: they never make an "@", ":" or "/" of the address.
      {"ftp://a%40b:c%3Ad%2F@h/f", "ftp://h/f", true, "a@b", "c:d/", true},
      // The last "@" of the authority ends the user information; one in the path is the path's.
      {"http://a@b:c@h/p@q", "http://h/p@q", true, "a@b", "c", true},
      {"http://h/p@q", "http://h/p@q", false, "", "", true},
      {"http://h?x=a@b", "http://h?x=a@b", false, "", "", true},
      {"http://u:p@[::1]:81/", "http://[::1]:81/", true, "u", "p", true},
      // No user: no credentials.
      {"http://@h/x", "http://h/x", false, "", "", true},
      {"http://:pw@h/x", "http://h/x", false, "", "", true},
      // Control bytes, decoded or not, and more than 255 bytes cannot go to any server.
      {"http://u:p%0D%0AX@h/x", "http://h/x", false, "", "", false},
      {"ftp://u%00:p@h/x", "ftp://h/x", false, "", "", false},
      {"http://u\t:p@h/x", "http://h/x", false, "", "", false},
      {"http://" + std::string(127, 'u') + ":" + std::string(127, 'p') + "@h/", "http://h/", true,
       std::string(127, 'u'), std::string(127, 'p'), true},
      {"http://" + std::string(127, 'u') + ":" + std::string(128, 'p') + "@h/", "http://h/", false,
       "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const TAddressCredentials split = SplitUserInfo(c.address);
    EXPECT_EQ(split.address, c.without);
    EXPECT_EQ(split.usable, c.usable);
    ASSERT_EQ(split.credentials.has_value(), c.has_credentials);
    if (!c.has_credentials) continue;
    EXPECT_EQ(split.credentials->user, c.user);
    EXPECT_EQ(split.credentials->password, c.password);
  }
  EXPECT_EQ(OriginOf("HTTP://Host.Example/x"), "http://host.example:80");
  EXPECT_EQ(OriginOf("http://h:80/x"), OriginOf("http://h/y"));
  EXPECT_EQ(OriginOf("https://h/x"), "https://h:443");
  EXPECT_NE(OriginOf("http://h:81/x"), OriginOf("http://h/x"));
}

// The "Authorization" line of a request head, or "(none)".
std::string Authorization(const std::string& head) {
  const std::string key = "\r\nAuthorization: ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "(none)";
  const size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class RelayUserInfo : public RelayFixture {};

TEST_F(RelayUserInfo, HttpSendsBasicCredentialsWithTheHeadAndTheGet) {
  struct Case {
    const char* name;
    std::string user_info;  // as written in the address, before "@"
    std::string expected;   // the Authorization value
    bool reversed;
  } cases[] = {
      {"user and password", "alice:s3cret", "Basic YWxpY2U6czNjcmV0", false},
      {"written backwards", "alice:s3cret", "Basic YWxpY2U6czNjcmV0", true},
      {"user without a password", "alice", "Basic YWxpY2U6", false},
      {"escapes decoded", "a%40b:c%3Ad", "Basic YUBiOmM6ZA==", false},
      {"escaped blank and slash", "al%20ice:p%2Fw", "Basic YWwgaWNlOnAvdw==", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    NewTransfer();
    std::vector<std::string> heads;
    ScriptedPeer origin([&](ScriptedPeer& p) {
      auto c = p.Accept();
      heads.push_back(c.ReadHeaderBlock());
      c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
      heads.push_back(c.ReadHeaderBlock());
      c.Send(Reply("200 OK", "", "secret file"));
      c.WaitClosed();
    });
    const std::string plain =
        "http://" + tc.user_info + "@127.0.0.1:" + std::to_string(origin.Port()) + "/f.txt";
    const std::string url =
        NormalizeAddress(tc.reversed ? std::string(plain.rbegin(), plain.rend()) : plain);
    EXPECT_EQ(FetchHttp(url), 0);
    EXPECT_EQ(SplitResponse(Output()).second, "secret file");
    transfer_.reset();
    EXPECT_EQ(origin.Finish(), "");
    ASSERT_EQ(heads.size(), 2u);
    // The host is the host: the user information goes nowhere but into the credentials.
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n\r\n") + 2),
              "HEAD /f.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                  "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Tarnwick "
                  "Library)\r\nAuthorization: " +
                  tc.expected + "\r\n");
    EXPECT_EQ(Authorization(heads[1]), tc.expected);
  }
}

// Credentials go to the scheme, host and port the visitor named, whichever way a redirect gets
// there, and never anywhere else: not to another port, not to another name of the same address.
TEST_F(RelayUserInfo, RedirectsCarryCredentialsOnlyBackToTheSameOrigin) {
  struct Case {
    const char* name;
    std::function<std::string(int own_port, int other_port)> location;
    bool to_other_peer;
    bool new_connection;  // the next request comes on a connection of its own
    std::string expected;
  } cases[] = {
      {"relative location", [](int, int) { return std::string("/next"); }, false, false,
       "Basic YWxpY2U6czNjcmV0"},
      {"absolute location, same origin",
       [](int own, int) { return "http://127.0.0.1:" + std::to_string(own) + "/next"; }, false,
       false, "Basic YWxpY2U6czNjcmV0"},
      {"another port",
       [](int, int other) { return "http://127.0.0.1:" + std::to_string(other) + "/next"; }, true,
       true, "(none)"},
      {"another name for the same server",
       [](int own, int) { return "http://localhost:" + std::to_string(own) + "/next"; }, false,
       true, "(none)"},
      {"its own user information",
       [](int own, int) { return "http://bob:pw@localhost:" + std::to_string(own) + "/next"; },
       false, true, "Basic Ym9iOnB3"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    NewTransfer();
    std::vector<std::string> next_heads;
    ScriptedPeer other([&](ScriptedPeer& p) {
      if (!tc.to_other_peer) return;
      auto c = p.Accept();
      next_heads.push_back(c.ReadHeaderBlock());
      c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
      next_heads.push_back(c.ReadHeaderBlock());
      c.Send(Reply("200 OK", "", "moved"));
      c.WaitClosed();
    });
    ScriptedPeer origin([&](ScriptedPeer& p) {
      auto c = p.Accept();
      c.ReadHeaderBlock();
      c.Send(Reply("302 Found", "Location: " + tc.location(p.Port(), other.Port()) + "\r\n", ""));
      if (tc.to_other_peer) {
        c.WaitClosed();
        return;
      }
      PeerConnection d;
      PeerConnection* on = &c;
      if (tc.new_connection) {
        d = p.Accept();
        on = &d;
      }
      next_heads.push_back(on->ReadHeaderBlock());
      on->Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
      next_heads.push_back(on->ReadHeaderBlock());
      on->Send(Reply("200 OK", "", "moved"));
      on->WaitClosed();
    });
    const std::string url =
        "http://alice:s3cret@127.0.0.1:" + std::to_string(origin.Port()) + "/start";
    EXPECT_EQ(FetchHttp(url), 0);
    EXPECT_EQ(SplitResponse(Output()).second, "moved");
    transfer_.reset();
    EXPECT_EQ(origin.Finish(), "");
    EXPECT_EQ(other.Finish(), "");
    ASSERT_EQ(next_heads.size(), 2u);
    for (const std::string& head : next_heads) EXPECT_EQ(Authorization(head), tc.expected);
  }
}

// Through an HTTP proxy the origin's credentials travel inside the request for the origin, the
// proxy's own in "Proxy-Authorization", each once.
TEST_F(RelayUserInfo, ThroughAnHttpProxyEachPartyGetsItsOwnCredentials) {
  std::vector<std::string> heads;
  ScriptedPeer proxy([&](ScriptedPeer& p) {
    auto c = p.Accept();
    heads.push_back(c.ReadHeaderBlock());
    c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
    heads.push_back(c.ReadHeaderBlock());
    c.Send(Reply("200 OK", "", "via proxy"));
    c.WaitClosed();
  });
  Settings::TRelaySettings settings;
  settings.Proxy.Kind = Settings::TProxyKind::Http;
  settings.Proxy.Host = "127.0.0.1";
  settings.Proxy.Port = proxy.Port();
  settings.Proxy.User = "proxyuser";
  settings.Proxy.Password = "proxypw";
  NewTransfer(settings);
  EXPECT_EQ(FetchHttp("http://alice:s3cret@origin.test/f.txt"), 0);
  EXPECT_EQ(SplitResponse(Output()).second, "via proxy");
  transfer_.reset();
  EXPECT_EQ(proxy.Finish(), "");
  ASSERT_EQ(heads.size(), 2u);
  for (const std::string& head : heads) {
    EXPECT_EQ(head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1),
              "http://origin.test/f.txt");
    EXPECT_NE(head.find("\r\nHost: origin.test\r\n"), std::string::npos) << head;
    EXPECT_EQ(Authorization(head), "Basic YWxpY2U6czNjcmV0");
    EXPECT_EQ(Count(head, "\r\nAuthorization: "), 1u) << head;
    EXPECT_EQ(Count(head, "\r\nProxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cHc=\r\n"), 1u)
        << head;
    EXPECT_EQ(Count(head, "Proxy-Authorization: "), 1u) << head;
  }
}

// FTP logs in with the decoded user and password instead of the anonymous login; a user without
// a password sends an empty one.
TEST_F(RelayUserInfo, FtpLogsInWithTheUserAndPassword) {
  struct Case {
    std::string user_info;
    std::string user_line, pass_line;
  } cases[] = {
      {"alice:s3cret", "user alice", "pass s3cret"},
      {"alice", "user alice", "pass "},
      {"a%40b:p%3Aw%2F", "user a@b", "pass p:w/"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.user_info);
    NewTransfer();
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto c = p.Accept();
      c.Send("220 ready\r\n");
      c.ExpectLine(tc.user_line);
      c.Send("331 password please\r\n");
      c.ExpectLine(tc.pass_line);
      c.Send("230 logged in\r\n");
      c.ExpectLine("type I");
      c.Send("200 ok\r\n");
      c.ExpectLine("syst");
      c.Send("215 UNIX Type: L8\r\n");
      c.ExpectLine("SIZE /home/f.txt");
      c.Send("213 11\r\n");
      c.ExpectLine("MDTM /home/f.txt");
      c.Send("502 MDTM not implemented.\r\n");
      c.ExpectLine("Quit");
      c.WaitClosed();
    });
    // The header block alone is enough to see the login: no data connection is needed.
    transfer_->request.head_only = true;
    FetchFtp("ftp://" + tc.user_info + "@127.0.0.1/home/f.txt", server.Port());
    EXPECT_EQ(SplitResponse(Output()).first.rfind("Content-Type: application/octet-stream\r\n"
                                                  "Content-Length: 11\r\n",
                                                  0),
              0u)
        << Output();
    EXPECT_EQ(server.Finish(), "");
  }
}

// User information that no server may be sent gets the address page, nothing is connected to,
// and the error log line shows none of it.
TEST(RelayUserInfoMain, UnusableUserInformationAndTheLog) {
  ScriptedPeer nobody([](ScriptedPeer& p) {
    if (!p.NoConnection(500ms)) throw PeerFailure("the relay connected");
  });
  const std::string port = std::to_string(nobody.Port());
  const std::string long_user(300, 'L');
  struct Case {
    std::string address;
    std::string page;
  } cases[] = {
      {"http://alice:se%0Acret@127.0.0.1:" + port + "/x",
       Pages::HttpInformationError(400, "http://alice:se%0Acret@127.0.0.1:" + port + "/x", "")},
      {"http://" + long_user + "@127.0.0.1:" + port + "/x",
       Pages::HttpInformationError(400, "http://" + long_user + "@127.0.0.1:" + port + "/x", "")},
      {"ftp://alice:se%00cret@127.0.0.1/x",
       Pages::FtpConnectError(400, "ftp://alice:se%00cret@127.0.0.1/x")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    MemoryChannel channel;
    EXPECT_EQ(
        RunRelay(RelayRequest{tc.address, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                 {}, channel),
        0);
    EXPECT_EQ(channel.Output(), tc.page);
    const std::string log = channel.LogText();
    EXPECT_EQ(log.rfind("tarnwick: ", 0), 0u) << log;
    EXPECT_NE(log.find("://***@127.0.0.1"), std::string::npos) << log;
    for (const char* secret : {"alice", "cret", "LLLL"})
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  EXPECT_EQ(nobody.Finish(), "");
}

// A refused login whose answer repeats the user name and the password: the log line shows
// neither.
TEST_F(RelayUserInfo, ALoginRefusalRepeatingTheCredentialsIsLoggedWithout) {
  ScriptedPeer server([](ScriptedPeer& p) {
    auto c = p.Accept();
    c.Send("220 ready\r\n");
    c.ExpectLine("user alice");
    c.Send("331 password please\r\n");
    c.ExpectLine("pass s3cret");
    c.Send("530 Login incorrect for alice with s3cret.\r\n");
    c.WaitClosed();
  });
  FetchFtp("ftp://alice:s3cret@127.0.0.1/x", server.Port());
  ASSERT_TRUE(transfer_->failure.has_value());
  const RelayFailure& f = *transfer_->failure;
  EXPECT_EQ(LogLine(f.address, f.step, f.reason),
            "tarnwick: ftp://***@127.0.0.1/x: login: 530 Login incorrect for *** with ***.\n");
  EXPECT_EQ(server.Finish(), "");
}

}  // namespace
