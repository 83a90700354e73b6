// The relay's silence bound against peers that accept and then fall silent at every step: the
// connect, an HTTP status line or body, an FTP greeting, after PASV and after PORT, a SOCKS or
// HTTP proxy exchange. Each ends in the page of the step that waited, once the bound has passed
// and without waiting it a second time for a goodbye. A peer that keeps sending, however slowly,
// is never cut.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "FtpScript.h"
#include "RelayFixture.h"
#include "ScriptedPeer.h"
#include "relay/Pages.h"
#include "relay/Settings.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 2s;

Settings::TRelaySettings WithBound(Settings::TProxySetting proxy = {}) {
  Settings::TRelaySettings settings;
  settings.TimeoutMs = static_cast<int32_t>(std::chrono::milliseconds(kBound).count());
  settings.Proxy = std::move(proxy);
  return settings;
}

// A listener on 127.0.0.1 whose queue of pending connections is full, so that the next connect
// is never answered.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      throw std::runtime_error("listener failed");
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(filler);
    }
    Pause(200ms);
  }
  ~FullListener() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class SilentPeers : public RelayFixture {
 protected:
  // Runs a fetch and checks that it took the bound, and not twice the bound.
  void ExpectEndsAfterTheBound(const std::function<void()>& fetch) {
    const auto start = Clock::now();
    fetch();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, kBound - 50ms);
    EXPECT_LT(took, 2 * kBound);
  }
};

std::string HttpUrl(int port, const std::string& path = "/f") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The header block of a text file "f" of `length` bytes, as it goes out before the first byte.
std::string TextHead(int64_t length) {
  Pages::FileHead head;
  head.content_type = "text/plain";
  head.content_length = length;
  head.file_name = "inline; filename=\"f\"";
  return Pages::HeaderBlock(head);
}

// Reads one request head and answers it.
void Answer(PeerConnection& c, const std::string& response) {
  c.ReadHeaderBlock();
  c.Send(response);
}

TEST_F(SilentPeers, HttpEndsInThePageOfTheStepThatWaited) {
  struct Case {
    const char* name;
    std::function<void(PeerConnection&)> script;
    std::function<std::string(const std::string& url)> output;
  } cases[] = {
      {"silent at the status line",
       [](PeerConnection& c) {
         c.ReadHeaderBlock();
         c.WaitClosed(10s);
       },
       [](const std::string& url) { return Pages::HttpInformationError(504, url, ""); }},
      {"silent in the middle of the body",
       [](PeerConnection& c) {
         Answer(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n");
         Answer(c,
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nhello");
         c.WaitClosed(10s);
       },
       [](const std::string&) { return TextHead(10) + "hello"; }},
      {"silent before the first byte of the body",
       [](PeerConnection& c) {
         Answer(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n");
         Answer(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n");
         c.WaitClosed(10s);
       },
       [](const std::string& url) { return Pages::NothingRelayed(url, 504); }},
      {"silent in the middle of a header block",
       [](PeerConnection& c) {
         c.ReadHeaderBlock();
         c.Send("HTTP/1.1 200 OK\r\nContent-Ty");
         c.WaitClosed(10s);
       },
       [](const std::string& url) { return Pages::HttpInformationError(504, url, "200 OK"); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    NewTransfer(WithBound());
    ScriptedPeer origin([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      tc.script(c);
    });
    const std::string url = HttpUrl(origin.Port());
    ExpectEndsAfterTheBound([&] { EXPECT_EQ(FetchHttp(url), 0); });
    EXPECT_EQ(Output(), tc.output(url));
    EXPECT_EQ(origin.Finish(), "");
  }
}

TEST_F(SilentPeers, AConnectThatIsNeverAnsweredEndsAfterTheBound) {
  FullListener listener;
  NewTransfer(WithBound());
  const std::string url = HttpUrl(listener.Port());
  ExpectEndsAfterTheBound([&] { EXPECT_EQ(FetchHttp(url), 0); });
  EXPECT_EQ(Output(), Pages::HttpInformationError(504, url, ""));

  NewTransfer(WithBound());
  ExpectEndsAfterTheBound([&] { EXPECT_EQ(FetchFtp("ftp://127.0.0.1/f", listener.Port()), 0); });
  EXPECT_EQ(Output(), Pages::FtpConnectError(504, "ftp://127.0.0.1/f"));
}

TEST_F(SilentPeers, ProxiesThatFallSilentInTheirExchange) {
  struct Case {
    const char* name;
    Settings::TProxyKind kind;
    std::string user;
    std::function<void(PeerConnection&)> script;
  } cases[] = {
      {"SOCKS 5 silent after the method offer", Settings::TProxyKind::Socks5, "",
       [](PeerConnection& c) { c.Expect(std::string("\x05\x01\x00", 3)); }},
      {"SOCKS 5 silent after the password", Settings::TProxyKind::Socks5, "u",
       [](PeerConnection& c) {
         c.Expect(std::string("\x05\x01\x02", 3));
         c.Send(std::string("\x05\x02", 2));
         c.Expect(std::string("\x01\x01u\x01p", 5));
       }},
      {"SOCKS 4A silent after the request", Settings::TProxyKind::Socks4A, "",
       [](PeerConnection& c) { c.ReadExactly(21); }},
      {"HTTP proxy silent after the request", Settings::TProxyKind::Http, "",
       [](PeerConnection& c) { c.ReadHeaderBlock(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer proxy([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      tc.script(c);
      c.WaitClosed(10s);
    });
    Settings::TProxySetting setting;
    setting.Kind = tc.kind;
    setting.Host = "127.0.0.1";
    setting.Port = proxy.Port();
    setting.User = tc.user;
    setting.Password = tc.user.empty() ? "" : "p";
    NewTransfer(WithBound(setting));
    const std::string url = "http://origin.test/f";
    ExpectEndsAfterTheBound([&] { EXPECT_EQ(FetchHttp(url), 0); });
    EXPECT_EQ(Output(), Pages::HttpInformationError(504, url, ""));
    EXPECT_EQ(proxy.Finish(), "");
  }
}

TEST_F(SilentPeers, FtpEndsInThePageOfTheStepThatWaited) {
  const std::string url = "ftp://127.0.0.1/f";
  // A data listener for passive mode that accepts and then says nothing.
  ScriptedPeer silent_data([](ScriptedPeer& p) {
    for (int i = 0; i < 2; ++i) {
      PeerConnection d = p.Accept(30s);
      d.WaitClosed(10s);
    }
  });
  const std::string pasv_reply = "227 Entering Passive Mode (127,0,0,1," +
                                 std::to_string(silent_data.Port() / 256) + "," +
                                 std::to_string(silent_data.Port() % 256) + ")\r\n";
  const auto login_and_size = [](PeerConnection& c) {
    ServeRelayLogin(c);
    c.ExpectLine("SIZE /f");
    c.Send("213 4\r\n");
    c.ExpectLine("MDTM /f");
    c.Send("502 MDTM not implemented.\r\n");
  };
  struct Case {
    const char* name;
    bool passive;
    std::function<void(PeerConnection&)> script;
    std::string output;
  } cases[] = {
      {"silent at the greeting", false, [](PeerConnection&) {}, Pages::FtpConnectError(504, url)},
      {"silent after PORT: no data connection ever comes", false,
       [&](PeerConnection& c) {
         login_and_size(c);
         ExpectPort(c);
         c.ExpectLine("retr /f");
         c.Send("150 opening data connection\r\n");
         c.ExpectLine("Quit", 10s);
       },
       Pages::FtpFileError(504, url)},
      {"silent after PASV", true,
       [&](PeerConnection& c) {
         login_and_size(c);
         c.ExpectLine("PASV");
         c.Send(pasv_reply);
         c.ExpectLine("retr /f");
       },
       Pages::FtpFileError(504, url)},
      {"passive data connection silent after 150", true,
       [&](PeerConnection& c) {
         login_and_size(c);
         c.ExpectLine("PASV");
         c.Send(pasv_reply);
         c.ExpectLine("retr /f");
         c.Send("150 here it comes\r\n");
         c.ExpectLine("Quit", 10s);
       },
       Pages::FtpFileError(504, url)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Settings::TRelaySettings settings = WithBound();
    if (tc.passive) settings.FtpMode = Settings::TFtpMode::Passive;
    NewTransfer(settings);
    ScriptedPeer server([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      tc.script(c);
      c.WaitClosed(10s);
    });
    ExpectEndsAfterTheBound([&] { EXPECT_EQ(FetchFtp(url, server.Port()), 0); });
    EXPECT_EQ(Output(), tc.output);
    EXPECT_EQ(server.Finish(), "");
  }
  EXPECT_EQ(silent_data.Finish(), "");
}

// One byte a second for longer than the bound: the bound is on silence, not on the transfer.
TEST_F(SilentPeers, APeerThatTricklesIsNotCut) {
  NewTransfer(WithBound());
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    Answer(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
    Answer(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
    for (char byte : std::string("slow!")) {
      c.Send(std::string(1, byte));
      Pause(1s);
    }
  });
  EXPECT_EQ(FetchHttp(HttpUrl(origin.Port())), 0);
  EXPECT_EQ(Output(), TextHead(5) + "slow!");
  EXPECT_EQ(origin.Finish(), "");
}

}  // namespace
