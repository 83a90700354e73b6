// The FTP client through a SOCKS proxy: the control connection and every passive data connection
// go through the same proxy with the same settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "ftp/IdFTP.h"
#include "rtl/Classes.h"
#include "support/FtpScript.h"
#include "support/IdException.h"
#include "support/ScriptedPeer.h"
#include "support/TestUtil.h"

namespace {

using namespace testing_support;

// Plays the proxy's side of a successful exchange for `host` (a dotted address, which SOCKS 5
// carries as its four bytes) and `port`.
void ServeSocks(PeerConnection& c, TSocksVersion version, const std::string& host, int port) {
  const std::string port_bytes = B({port >> 8, port & 0xFF});
  if (version == svSocks4A) {
    c.Expect(B({4, 1}) + port_bytes + B({0, 0, 0, 1}) + "relay" + B({0}) + host + B({0}), 5s);
    c.Send(B({0, 90, 0, 0, 0, 0, 0, 0}));
    return;
  }
  c.Expect(B({5, 1, 2}), 5s);
  c.Send(B({5, 2}));
  c.Expect(B({1, 5}) + "relay" + B({4}) + "pw42", 5s);
  c.Send(B({1, 0}));
  in_addr address{};
  ::inet_pton(AF_INET, host.c_str(), &address);
  c.Expect(B({5, 1, 0, 1}) + std::string(reinterpret_cast<const char*>(&address), 4) + port_bytes,
           5s);
  c.Send(B({5, 0, 0, 1, 127, 0, 0, 1, 0, 20}));
}

TEST(SocksFtp, PassiveDataConnectionGoesThroughTheSameProxy) {
  const std::string payload = PatternBytes(100 * 1024 + 3);
  for (TSocksVersion version : {svSocks5, svSocks4A}) {
    SCOPED_TRACE(version == svSocks5 ? "socks5" : "socks4a");
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection control = p.Accept();
      ServeSocks(control, version, "127.0.0.9", 21);
      ServeLogin(control, "anonymous", "guest@");
      control.ExpectLine("PASV");
      // The reply's address is not followed: the data connection asks the proxy for the server
      // the client logged in to, on the reply's port. Nothing listens on 127.0.0.9, so only the
      // proxy can answer for it.
      FtpReply(control, "227 Entering Passive Mode (127,0,0,8,0,1)");
      control.ExpectLine("retr /pub/f.bin");
      PeerConnection data = p.Accept(5s);
      ServeSocks(data, version, "127.0.0.9", 1);
      FtpReply(control, "150 opening");
      data.Send(payload);
      data.Close();
      FtpReply(control, "226 done");
      control.ExpectLine("Quit");
    });
    TIdFTP ftp;
    ftp.Host = "127.0.0.9";
    ftp.User = "anonymous";
    ftp.Password = "guest@";
    ftp.Passive = true;
    TSocksInfo info;
    info.Version = version;
    info.Authentication = saUsernamePassword;
    info.Host = "127.0.0.1";
    info.Port = peer.Port();
    info.UserID = "relay";
    info.Password = "pw42";
    ftp.SetSocksInfo(info);
    TStringStream stream;
    try {
      ftp.ConnectAndLogin(true);
      ftp.Retrieve("/pub/f.bin", stream);
      ftp.Logout();
    } catch (const EIdException& e) {
      ADD_FAILURE() << e.ClassName() << ": " << e.Message();
    }
    EXPECT_TRUE(stream.DataString() == payload) << "received " << stream.Size() << " bytes";
    EXPECT_EQ(peer.Finish(), "");
  }
}

}  // namespace
