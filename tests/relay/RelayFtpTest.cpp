// The FTP fetch in-process against a scripted FTP server: the conversation and the output.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "FtpScript.h"
#include "RelayFixture.h"
#include "ScriptedPeer.h"
#include "TestUtil.h"
#include "relay/Pages.h"
#include "relay/Settings.h"
#include "relay/Tarnwick.h"

namespace {

using namespace testing_support;

// Reads "PORT a,b,c,d,p1,p2", accepts it and returns the address to connect to.
FtpAddress AcceptPort(PeerConnection& c) {
  return ExpectPort(c, "200 PORT ok");
}

void SendData(const FtpAddress& to, const std::string& data) {
  auto d = ScriptedPeer::Connect(to.ip, to.port);
  d.Send(data);
  d.Close();
}

class RelayFtp : public RelayFixture {
 protected:
  std::string Run(const std::string& url, int port) {
    EXPECT_EQ(FetchFtp(url, port), 0);
    return Output();
  }
};

TEST_F(RelayFtp, FileWithItsSize) {
  const std::string data = PatternBytes(200000);
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto c = p.Accept();
    ServeRelayLogin(c);
    c.ExpectLine("SIZE /pub/a b.bin");
    c.Send("213 200000\r\n");
    c.ExpectLine("MDTM /pub/a b.bin");
    c.Send("502 MDTM not implemented.\r\n");
    auto to = AcceptPort(c);
    c.ExpectLine("retr /pub/a b.bin");
    c.Send("150 opening\r\n");
    SendData(to, data);
    c.Send("226 done\r\n");
    c.ExpectLine("Quit");
    c.WaitClosed();
  });
  EXPECT_EQ(Run("ftp://127.0.0.1/pub/a%20b.bin", server.Port()),
            "Content-Type: application/octet-stream\r\nContent-Length: 200000\r\n"
            "Content-Disposition: inline; filename=\"a b.bin\"\r\nAccept-Ranges: bytes\r\n" +
                kGuardLines + "\r\n" + data);
  EXPECT_EQ(server.Finish(), "");
}

// The English page says what the server answered, and a server that repeats the user name or the
// password in its answer does not get them shown.
TEST_F(RelayFtp, EnglishPageGivesTheServersReplyWithoutTheSecrets) {
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto c = p.Accept();
    c.Send("220 ready\r\n");
    c.ExpectLine("user alice-user");
    c.Send("331 password please\r\n");
    c.ExpectLine("pass pw-secret-1");
    c.Send("530 Login incorrect for alice-user with pw-secret-1\r\n");
    c.WaitClosed();
  });
  transfer_->request.language = Pages::TLanguage::kEnglish;
  const std::string url = "ftp://alice-user:pw-secret-1@127.0.0.1/f";
  EXPECT_EQ(Run(url, server.Port()),
            "Status: 502 Bad Gateway\r\nContent-Type: text/plain; charset=UTF-8\r\n" + kGuardLines +
                "\r\nNo connection or login to the server\r\nURL: " + url +
                "\r\nResult: 530 Login incorrect for *** with ***\r\n---\r\nTarnwick 1.10");
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(RelayFtp, UnknownSizeSendsNoLengthLine) {
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto c = p.Accept();
    ServeRelayLogin(c);
    c.ExpectLine("SIZE /f");
    c.Send("550 no size for you\r\n");
    c.ExpectLine("MDTM /f");
    c.Send("502 MDTM not implemented.\r\n");
    auto to = AcceptPort(c);
    c.ExpectLine("retr /f");
    c.Send("150 opening\r\n");
    SendData(to, "data");
    c.Send("226 done\r\n");
    c.ExpectLine("Quit");
    c.WaitClosed();
  });
  EXPECT_EQ(Run("ftp://127.0.0.1/f", server.Port()),
            "Content-Type: application/octet-stream\r\n"
            "Content-Disposition: inline; filename=\"f\"\r\n" +
                kGuardLines + "\r\ndata");
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(RelayFtp, RefusedRetrieveDropsTheStagedHeaderLines) {
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto c = p.Accept();
    ServeRelayLogin(c);
    c.ExpectLine("SIZE /missing");
    c.Send("550 not found\r\n");
    c.ExpectLine("MDTM /missing");
    c.Send("502 MDTM not implemented.\r\n");
    AcceptPort(c);
    c.ExpectLine("retr /missing");
    c.Send("550 not found\r\n");
    c.ExpectLine("Quit");
    c.WaitClosed();
  });
  EXPECT_EQ(Run("ftp://127.0.0.1/missing", server.Port()),
            Pages::FtpFileError(404, "ftp://127.0.0.1/missing"));
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(RelayFtp, DirectoryListingEndsEveryLineWithCrLf) {
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto c = p.Accept();
    ServeRelayLogin(c);
    c.ExpectLine("CWD /pub/x y");
    c.Send("250 ok\r\n");
    c.ExpectLine("type A");
    c.Send("200 ok\r\n");
    auto to = AcceptPort(c);
    c.ExpectLine("list");
    c.Send("150 here it comes\r\n");
    SendData(to, "one\ntwo\r\nthree\rfour");
    c.Send("226 done\r\n");
    c.ExpectLine("Quit");
    c.WaitClosed();
  });
  EXPECT_EQ(Run("ftp://127.0.0.1/pub/x%20y/", server.Port()),
            "Content-Type: text/plain\r\n" + kGuardLines + "\r\none\r\ntwo\r\nthree\r\nfour\r\n");
  EXPECT_EQ(server.Finish(), "");
}

// A listing goes out line by line as it arrives, over either kind of data connection: a server
// that sends two lines and then pauses has them shown, the header block with the first.
TEST_F(RelayFtp, ListingLinesGoOutAsSoonAsTheyAreComplete) {
  const std::string head = "Content-Type: text/plain\r\n" + kGuardLines + "\r\n";
  for (const bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    NewTransfer();
    transfer_->IdFTP1->Passive = passive;
    ScriptedPeer data_peer([](ScriptedPeer&) {});
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto c = p.Accept();
      ServeRelayLogin(c);
      c.ExpectLine("CWD /pub");
      c.Send("250 ok\r\n");
      c.ExpectLine("type A");
      c.Send("200 ok\r\n");
      PeerConnection d;
      if (passive) {
        c.ExpectLine("PASV");
        c.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(data_peer.Port() / 256) +
               "," + std::to_string(data_peer.Port() % 256) + ")\r\n");
        c.ExpectLine("list");
        d = data_peer.Accept();
      } else {
        const auto to = AcceptPort(c);
        c.ExpectLine("list");
        d = ScriptedPeer::Connect(to.ip, to.port);
      }
      c.Send("150 here it comes\r\n");
      d.Send("one\r\ntwo\nthr");
      // The rest comes only once the two complete lines are out.
      const std::string shown = head + "one\r\ntwo\r\n";
      for (int i = 0; i < 1000 && Output().rfind(shown, 0) != 0; ++i) Pause(10ms);
      if (Output().rfind(shown, 0) != 0)
        throw PeerFailure("complete lines were held back; the output is: " + Output());
      d.Send("ee\r\n");
      d.Close();
      c.Send("226 done\r\n");
      c.ExpectLine("Quit");
      c.WaitClosed();
    });
    EXPECT_EQ(Run("ftp://127.0.0.1/pub/", server.Port()), head + "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(server.Finish(), "");
  }
}

// The root's listing changes no directory: the address's "/", or an address that ends with its
// host or port, which names the root as well, on the address's port where it has one.
TEST_F(RelayFtp, RootListingChangesNoDirectory) {
  struct Case {
    bool port_in_address;
    const char* after;  // what follows the host and port
  } cases[] = {{false, "/"}, {false, ""}, {true, "/"}, {true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port_in_address ? "with port, " : "") + "\"" + c.after + "\"");
    NewTransfer();
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto s = p.Accept();
      ServeRelayLogin(s);
      s.ExpectLine("type A");
      s.Send("200 ok\r\n");
      auto to = AcceptPort(s);
      s.ExpectLine("list");
      s.Send("150 here it comes\r\n");
      SendData(to, "");
      s.Send("226 done\r\n");
      s.ExpectLine("Quit");
      s.WaitClosed();
    });
    const std::string port = c.port_in_address ? ":" + std::to_string(server.Port()) : "";
    EXPECT_EQ(
        Run("ftp://127.0.0.1" + port + c.after, c.port_in_address ? FreePort() : server.Port()),
        "Content-Type: text/plain\r\n" + kGuardLines + "\r\n");
    EXPECT_EQ(server.Finish(), "");
  }
}

TEST_F(RelayFtp, RefusedDirectoryChange) {
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto c = p.Accept();
    ServeRelayLogin(c);
    c.ExpectLine("CWD /nope");
    c.Send("550 no such directory\r\n");
    c.ExpectLine("Quit");
    c.WaitClosed();
  });
  EXPECT_EQ(Run("ftp://127.0.0.1/nope/", server.Port()),
            Pages::FtpChangeDirectoryError(404, "ftp://127.0.0.1/nope/"));
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(RelayFtp, ConnectFailures) {
  // Nobody listening.
  EXPECT_EQ(Run("ftp://127.0.0.1/f", FreePort()), Pages::FtpConnectError(502, "ftp://127.0.0.1/f"));
  // A refused login.
  NewTransfer();
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto c = p.Accept();
    c.Send("220 ready\r\n");
    c.ExpectLine("user anonymous");
    c.Send("530 go away\r\n");
    c.WaitClosed();
  });
  EXPECT_EQ(Run("ftp://127.0.0.1/f", server.Port()),
            Pages::FtpConnectError(502, "ftp://127.0.0.1/f"));
  EXPECT_EQ(server.Finish(), "");
}

// An address with a port of its own is fetched there, in active and passive mode and through a
// SOCKS 5 proxy (which is asked for that port); the client's own port, where nobody listens, is
// never tried.
TEST_F(RelayFtp, AddressWithAPort) {
  const std::string data = PatternBytes(5000, 9);
  // The FTP server's part once logged in: the size, then the file over a data connection that
  // `open_data` sets up after the mode's command.
  const auto serve_file = [&](PeerConnection& c,
                              const std::function<void(PeerConnection&)>& open_data) {
    ServeRelayLogin(c);
    c.ExpectLine("SIZE /pub/f.bin");
    c.Send("213 5000\r\n");
    c.ExpectLine("MDTM /pub/f.bin");
    c.Send("502 MDTM not implemented.\r\n");
    open_data(c);
    c.ExpectLine("Quit");
    c.WaitClosed();
  };
  const auto active = [&](PeerConnection& c) {
    auto to = AcceptPort(c);
    c.ExpectLine("retr /pub/f.bin");
    c.Send("150 opening\r\n");
    SendData(to, data);
    c.Send("226 done\r\n");
  };
  for (const Settings::TFtpMode mode : {Settings::TFtpMode::Active, Settings::TFtpMode::Passive}) {
    SCOPED_TRACE(mode == Settings::TFtpMode::Active ? "active" : "passive");
    Settings::TRelaySettings settings;
    settings.FtpMode = mode;
    NewTransfer(settings);
    ScriptedPeer data_peer([&](ScriptedPeer& p) {
      if (mode == Settings::TFtpMode::Active) return;
      PeerConnection d = p.Accept();
      d.Send(data);
      d.Close();
    });
    ScriptedPeer server([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      serve_file(
          c, mode == Settings::TFtpMode::Active
                 ? std::function<void(PeerConnection&)>(active)
                 : [&](PeerConnection& c) {
                     c.ExpectLine("PASV");
                     c.Send("227 Entering Passive Mode (127,0,0,1," +
                            std::to_string(data_peer.Port() / 256) + "," +
                            std::to_string(data_peer.Port() % 256) + ")\r\n");
                     c.ExpectLine("retr /pub/f.bin");
                     c.Send("150 opening\r\n226 done\r\n");
                   });
    });
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pub/f.bin";
    EXPECT_EQ(SplitResponse(Run(url, FreePort())).second, data);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(data_peer.Finish(), "");
  }

  // Through SOCKS 5 the proxy is asked for the address's port; the same peer then plays the
  // server, and for the data connection (passive through a proxy) the proxy again.
  const auto socks_connect = [](PeerConnection& c, int port) {
    c.Expect(std::string("\x05\x01\x00", 3));
    c.Send(std::string("\x05\x00", 2));
    // The destination's address as its four bytes, and the port.
    c.Expect(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(port / 256) +
             static_cast<char>(port % 256));
    c.Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
  };
  ScriptedPeer proxy([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    socks_connect(c, 2121);
    serve_file(c, [&](PeerConnection& c) {
      c.ExpectLine("PASV");
      c.Send("227 Entering Passive Mode (127,0,0,1,40,10)\r\n");
      PeerConnection d = p.Accept();
      socks_connect(d, 40 * 256 + 10);
      c.ExpectLine("retr /pub/f.bin");
      c.Send("150 opening\r\n");
      d.Send(data);
      d.Close();
      c.Send("226 done\r\n");
    });
  });
  Settings::TRelaySettings settings;
  settings.Proxy.Kind = Settings::TProxyKind::Socks5;
  settings.Proxy.Host = "127.0.0.1";
  settings.Proxy.Port = proxy.Port();
  NewTransfer(settings);
  EXPECT_EQ(SplitResponse(Run("ftp://127.0.0.1:2121/pub/f.bin", FreePort())).second, data);
  EXPECT_EQ(proxy.Finish(), "");
}

// A port no connection can have is refused before anything is looked up or connected.
TEST_F(RelayFtp, PortOutsideTheRangeIsRefusedUntried) {
  ScriptedPeer server([](ScriptedPeer& p) {
    if (!p.NoConnection(300ms)) throw PeerFailure("the relay connected");
  });
  // 65536 above the listening port: cut to 16 bits it would reach the server.
  for (const std::string& port : {std::to_string(server.Port() + 65536), std::string("0"),
                                  std::string("99999"), std::string("21x"), std::string("-21")}) {
    SCOPED_TRACE(port);
    NewTransfer();
    const std::string url = "ftp://127.0.0.1:" + port + "/f";
    EXPECT_EQ(Run(url, server.Port()), Pages::FtpConnectError(400, url));
    ASSERT_TRUE(transfer_->failure);
    EXPECT_EQ(transfer_->failure->step, "address");
    EXPECT_EQ(transfer_->failure->reason, "port " + port + " is not a number from 1 to 65535");
  }
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(RelayFtp, DecodedLineBreaksAreRefusedBeforeAnythingIsSent) {
  struct {
    const char* url;
    std::string page;
  } cases[] = {
      {"ftp://127.0.0.1/f%0D%0ADELE%20x", Pages::FtpFileError(400, "ftp://127.0.0.1/f\r\nDELE x")},
      {"ftp://127.0.0.1/d%0ARMD%20x/",
       Pages::FtpChangeDirectoryError(400, "ftp://127.0.0.1/d\nRMD x/")},
  };
  for (const auto& c : cases) {
    NewTransfer();
    ScriptedPeer server([](ScriptedPeer& p) {
      if (!p.NoConnection(300ms)) throw PeerFailure("the relay connected");
    });
    EXPECT_EQ(Run(c.url, server.Port()), c.page) << c.url;
    EXPECT_EQ(server.Finish(), "");
  }
}

}  // namespace

namespace {

using namespace testing_support;

class RelayFtpDownload : public RelayFixture {};

// Every range case of a 10-byte file: what the server is asked and what the client gets. A part
// that ends before the file is cut after its last byte, whatever the server sends.
TEST_F(RelayFtpDownload, ClientRanges) {
  const std::string file = "0123456789";
  const std::string name = "Content-Disposition: inline; filename=\"f.bin\"\r\n";
  const std::string tail = "Accept-Ranges: bytes\r\n" + kGuardLines + "\r\n";
  const std::string dated = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  const std::string part =
      "Status: 206 Partial Content\r\nContent-Type: application/octet-stream\r\n";
  const std::string whole = "Content-Type: application/octet-stream\r\nContent-Length: 10\r\n";
  struct Case {
    const char* name;
    std::string range;
    std::optional<std::string> if_range;
    std::string size_reply;
    std::string mdtm_reply;
    std::string rest;  // the REST line, "" when none may be sent
    std::string rest_reply;
    std::string data;  // what the server sends
    std::string output;
  } cases[] = {
      {"open range restarts", "bytes=4-", std::nullopt, "213 10", "502 no", "REST 4",
       "350 Restarting at 4", file.substr(4),
       part + "Content-Length: 6\r\nContent-Range: bytes 4-9/10\r\n" + name + tail + "456789"},
      {"restart refused", "bytes=4-", std::nullopt, "213 10", "502 no", "REST 4",
       "502 REST not implemented", file, whole + name + tail + "0123456789"},
      {"size unknown", "bytes=4-", std::nullopt, "550 no size", "502 no", "", "", file,
       "Content-Type: application/octet-stream\r\n" + name + kGuardLines + "\r\n0123456789"},
      {"closed range is cut", "bytes=4-5", std::nullopt, "213 10", "502 no", "REST 4",
       "350 Restarting at 4", file.substr(4),
       part + "Content-Length: 2\r\nContent-Range: bytes 4-5/10\r\n" + name + tail + "45"},
      {"closed range from the start", "bytes=0-2", std::nullopt, "213 10", "502 no", "", "", file,
       part + "Content-Length: 3\r\nContent-Range: bytes 0-2/10\r\n" + name + tail + "012"},
      {"suffix", "bytes=-3", std::nullopt, "213 10", "502 no", "REST 7", "350 Restarting at 7",
       file.substr(7),
       part + "Content-Length: 3\r\nContent-Range: bytes 7-9/10\r\n" + name + tail + "789"},
      {"several ranges: the whole file", "bytes=1-2,4-5", std::nullopt, "213 10", "502 no", "", "",
       file, whole + name + tail + "0123456789"},
      {"modification time", "", std::nullopt, "213 10", "213 19941106084937", "", "", file,
       whole + name + dated + tail + "0123456789"},
      {"If-Range that names the file's date", "bytes=8-", "Sun, 06 Nov 1994 08:49:37 GMT", "213 10",
       "213 19941106084937.123", "REST 8", "350 Restarting at 8", file.substr(8),
       part + "Content-Length: 2\r\nContent-Range: bytes 8-9/10\r\n" + name + dated + tail + "89"},
      {"If-Range of another date", "bytes=8-", "Sun, 06 Nov 1994 08:49:38 GMT", "213 10",
       "213 19941106084937", "", "", file, whole + name + dated + tail + "0123456789"},
      {"If-Range without a date to compare", "bytes=8-", "Sun, 06 Nov 1994 08:49:37 GMT", "213 10",
       "550 no time", "", "", file, whole + name + tail + "0123456789"},
      {"If-Range with an entity tag", "bytes=8-", "\"abc\"", "213 10", "213 19941106084937", "", "",
       file, whole + name + dated + tail + "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTransfer();
    ScriptedPeer server([&](ScriptedPeer& p) {
      auto s = p.Accept();
      ServeRelayLogin(s);
      s.ExpectLine("SIZE /f.bin");
      s.Send(c.size_reply + "\r\n");
      s.ExpectLine("MDTM /f.bin");
      s.Send(c.mdtm_reply + "\r\n");
      if (!c.rest.empty()) {
        s.ExpectLine(c.rest);
        s.Send(c.rest_reply + "\r\n");
      }
      auto to = AcceptPort(s);
      s.ExpectLine("retr /f.bin");
      s.Send("150 opening\r\n");
      SendData(to, c.data);
      s.Send("226 done\r\n");
      s.ExpectLine("Quit");
      s.WaitClosed();
    });
    if (!c.range.empty()) transfer_->request.range = ParseRangeHeader(c.range);
    transfer_->request.if_range = c.if_range;
    EXPECT_EQ(FetchFtp("ftp://127.0.0.1/f.bin", server.Port()), 0);
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(server.Finish(), "");
  }
}

TEST_F(RelayFtpDownload, RangeBeyondTheEndIsNotSatisfiable) {
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto s = p.Accept();
    ServeRelayLogin(s);
    s.ExpectLine("SIZE /f.bin");
    s.Send("213 10\r\n");
    s.ExpectLine("MDTM /f.bin");
    s.Send("502 MDTM not implemented.\r\n");
    s.ExpectLine("Quit");
    s.WaitClosed();
  });
  transfer_->request.range = ParseRangeHeader("bytes=10-");
  EXPECT_EQ(FetchFtp("ftp://127.0.0.1/f.bin", server.Port()), 0);
  // The client learns the file's length.
  Pages::TPage page = Pages::FtpFileError(416, "ftp://127.0.0.1/f.bin");
  page.content_range = "bytes */10";
  EXPECT_EQ(Output(), page.Text(Pages::TLanguage::kJapanese));
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(RelayFtpDownload, HeadRequestAsksTheSizeAndNeverRetrieves) {
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto s = p.Accept();
    ServeRelayLogin(s);
    s.ExpectLine("SIZE /pub/f.bin");
    s.Send("213 5000000000\r\n");
    s.ExpectLine("MDTM /pub/f.bin");
    s.Send("502 MDTM not implemented.\r\n");
    s.ExpectLine("Quit");
    s.WaitClosed();
  });
  transfer_->request.head_only = true;
  transfer_->request.range = ParseRangeHeader("bytes=4-");
  EXPECT_EQ(FetchFtp("ftp://127.0.0.1/pub/f.bin", server.Port()), 0);
  EXPECT_EQ(Output(),
            "Content-Type: application/octet-stream\r\nContent-Length: 5000000000\r\n"
            "Content-Disposition: inline; filename=\"f.bin\"\r\nAccept-Ranges: bytes\r\n" +
                kGuardLines + "\r\n");
  EXPECT_EQ(server.Finish(), "");
}

// SIZE refused, then RETR refused: the staged header lines never reach the client, the page
// says 404, and the failure is kept for the error log with the step it happened in.
TEST_F(RelayFtpDownload, RefusalIsLoggedWithItsStep) {
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto s = p.Accept();
    ServeRelayLogin(s);
    s.ExpectLine("SIZE /missing");
    s.Send("550 not found\r\n");
    s.ExpectLine("MDTM /missing");
    s.Send("502 MDTM not implemented.\r\n");
    AcceptPort(s);
    s.ExpectLine("retr /missing");
    s.Send("550 Failed to open file.\r\n");
    s.ExpectLine("Quit");
    s.WaitClosed();
  });
  EXPECT_EQ(FetchFtp("ftp://127.0.0.1/missing", server.Port()), 0);
  EXPECT_EQ(Output(), Pages::FtpFileError(404, "ftp://127.0.0.1/missing"));
  ASSERT_TRUE(transfer_->failure.has_value());
  EXPECT_EQ(transfer_->failure->step, "retr");
  EXPECT_EQ(transfer_->failure->reason, "550 Failed to open file.");
  EXPECT_EQ(server.Finish(), "");
}

}  // namespace

namespace {

using namespace testing_support;

// vsftpd's lone "426 Failure writing network stream." ends the transfer: the relay waits for no
// other reply, ends the output short (its length line shows it) and logs the failure.
TEST_F(RelayFtpDownload, LoneFailureReplyEndsTheTransferAtOnce) {
  // Without healing the relay ends here; with it, the same reply is followed by the restart at
  // once (see the resume tests).
  Settings::TRelaySettings settings;
  settings.Retries = 0;
  NewTransfer(settings);
  ScriptedPeer server([&](ScriptedPeer& p) {
    auto s = p.Accept();
    ServeRelayLogin(s);
    s.ExpectLine("SIZE /f.bin");
    s.Send("213 10\r\n");
    s.ExpectLine("MDTM /f.bin");
    s.Send("502 MDTM not implemented.\r\n");
    auto to = AcceptPort(s);
    s.ExpectLine("retr /f.bin");
    s.Send("150 opening\r\n");
    SendData(to, "abc");
    s.Send("426 Failure writing network stream.\r\n");
    s.ExpectLine("Quit", 5s);
    s.WaitClosed();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FetchFtp("ftp://127.0.0.1/f.bin", server.Port()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Output(),
            "Content-Type: application/octet-stream\r\nContent-Length: 10\r\n"
            "Content-Disposition: inline; filename=\"f.bin\"\r\nAccept-Ranges: bytes\r\n" +
                kGuardLines + "\r\nabc");
  ASSERT_TRUE(transfer_->failure.has_value());
  EXPECT_EQ(transfer_->failure->step, "retr");
  EXPECT_EQ(transfer_->failure->reason, "426 Failure writing network stream.");
  EXPECT_EQ(server.Finish(), "");
}

}  // namespace
