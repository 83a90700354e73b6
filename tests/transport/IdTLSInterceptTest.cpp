// The TLS intercept under a TCP client against scripted TLS peers (python3's ssl module) with
// certificates from a throwaway CA: how the stream ends, which server name is sent, what the
// checks of the server refuse and in which words, and bounded waits on a silent peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "rtl/Classes.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/ScriptedPeer.h"
#include "support/TlsServers.h"
#include "transport/IdTCPClient.h"
#include "transport/IdTLSIntercept.h"

namespace {

using namespace testing_support;

struct Caught {
  std::string class_name;  // empty when nothing was raised
  std::string message;
  int error_number = 0;
};

Caught CatchFrom(const std::function<void()>& call) {
  try {
    call();
  } catch (const EIdSocketError& e) {
    return {e.ClassName(), e.Message(), e.ErrorNumber};
  } catch (const EIdException& e) {
    return {e.ClassName(), e.Message()};
  }
  return {};
}

class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The throwaway CA, besides the system's (which know nothing of it).
    intercept_.TrustFile = pki_.CaFile();
    server_ = pki_.Issue("server", "IP:127.0.0.1, DNS:localhost");
  }

  // A client on 127.0.0.1:port whose channel expects `host_name`.
  void Connect(int port, const std::string& host_name = "localhost") {
    client_.Host = "127.0.0.1";
    client_.Port = port;
    intercept_.HostName = host_name;
    client_.SetIntercept(&intercept_);
    client_.SetInterceptEnabled(true);
    client_.OpenConnection();
  }

  TestPki pki_;
  TestPki::Issued server_;
  TIdTLSIntercept intercept_;
  TIdTCPClient client_;
};

TEST_F(TlsClient, TheEndOfTheStreamIsAPeerCloseWithOrWithoutCloseNotify) {
  // Several records' worth, so that receives take more than one record at a time.
  const std::string body = PatternBytes(300 * 1024 + 7, 3);
  for (auto ending :
       {ScriptedTlsPeer::Ending::kCloseNotify, ScriptedTlsPeer::Ending::kCloseWithoutNotify}) {
    SCOPED_TRACE(ending == ScriptedTlsPeer::Ending::kCloseNotify ? "close-notify" : "no notify");
    ScriptedTlsPeer peer(server_, body, ending);
    Connect(peer.Port());
    client_.WriteText("GET\r\n\r\n");
    EXPECT_TRUE(intercept_.Established());
    TStringStream out;
    EXPECT_EQ(CatchFrom([&] { client_.ReadToStream(out, -1, true); }).class_name, "");
    EXPECT_TRUE(out.DataString() == body) << "got " << out.DataString().size() << " bytes";
    EXPECT_FALSE(client_.IsConnected());
    EXPECT_FALSE(intercept_.Established());
  }
}

TEST_F(TlsClient, ACountedReadThatEndsEarlyIsStillShort) {
  ScriptedTlsPeer peer(server_, std::string(1000, 'x'),
                       ScriptedTlsPeer::Ending::kCloseWithoutNotify);
  Connect(peer.Port());
  client_.WriteText("GET\r\n\r\n");
  TStringStream out;
  EXPECT_EQ(CatchFrom([&] { client_.ReadToStream(out, 5000, false); }).class_name,
            "EIdConnClosedGracefully");
  EXPECT_EQ(out.DataString().substr(0, 1000), std::string(1000, 'x'));
}

TEST_F(TlsClient, SendsTheServerNameForNamesOnly) {
  struct Case {
    std::string host_name;
    std::string sent;  // what the peer saw ("-": no server name)
  };
  for (const Case& tc :
       {Case{"localhost", "localhost"}, Case{"127.0.0.1", "-"}, Case{"LOCALHOST", "LOCALHOST"}}) {
    SCOPED_TRACE(tc.host_name);
    ScriptedTlsPeer peer(server_, "sni={sni}", ScriptedTlsPeer::Ending::kCloseNotify);
    Connect(peer.Port(), tc.host_name);
    client_.WriteText("GET\r\n\r\n");
    EXPECT_EQ(client_.ReadUntilClosed(), "sni=" + tc.sent);
  }
}

TEST_F(TlsClient, RefusesServersThatCannotProveWhoTheyAreInReadableWords) {
  TestPki other_ca;
  struct Case {
    std::string name;
    TestPki::Issued certificate;
    std::string host_name;
    std::string message;
  };
  const Case cases[] = {
      {"name not in the certificate", pki_.Issue("named", "DNS:localhost"), "other.example",
       "TLS: certificate verify failed: hostname mismatch"},
      {"address not in the certificate", pki_.Issue("named", "DNS:localhost"), "127.0.0.1",
       "TLS: certificate verify failed: IP address mismatch"},
      {"expired", pki_.Issue("expired", "IP:127.0.0.1, DNS:localhost", -1), "localhost",
       "TLS: certificate verify failed: certificate has expired"},
      {"issued by a CA the client does not trust",
       other_ca.Issue("stranger", "IP:127.0.0.1, DNS:localhost"), "localhost",
       "TLS: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedTlsPeer peer(tc.certificate, "never", ScriptedTlsPeer::Ending::kCloseNotify);
    Connect(peer.Port(), tc.host_name);
    const Caught caught = CatchFrom([&] { client_.WriteText("GET\r\n\r\n"); });
    EXPECT_EQ(caught.class_name, "EIdTLSError");
    EXPECT_EQ(caught.message, tc.message);
    EXPECT_FALSE(intercept_.Established());
    client_.CloseConnection();
  }
}

TEST_F(TlsClient, TrustsTheDirectoryItIsGivenAndNeverOneFromTheEnvironment) {
  // The throwaway CA in a directory under its hash name; the file is not trusted here.
  TempDir store;
  RunOpenssl({"x509", "-in", pki_.CaFile(), "-out", store.File("ca.pem")}, store.File("log"));
  RunOpenssl({"rehash", store.Path()}, store.File("log"));
  const char* const kVariable = "SSL_CERT_DIR";
  const std::optional<std::string> saved =
      std::getenv(kVariable) ? std::optional<std::string>(std::getenv(kVariable)) : std::nullopt;
  ::setenv(kVariable, store.Path().c_str(), 1);
  struct Case {
    std::string name;
    std::optional<std::string> directory;
    std::string message;  // empty: the channel opens
  };
  const Case cases[] = {
      {"the default directory, whatever SSL_CERT_DIR says", std::nullopt,
       "TLS: certificate verify failed: unable to get local issuer certificate"},
      {"the directory given", store.Path(), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TIdTLSIntercept intercept;  // a new context for each case
    intercept.TrustDirectory = tc.directory;
    ScriptedTlsPeer peer(server_, "fine", ScriptedTlsPeer::Ending::kCloseNotify);
    client_.Host = "127.0.0.1";
    client_.Port = peer.Port();
    intercept.HostName = "localhost";
    client_.SetIntercept(&intercept);
    client_.SetInterceptEnabled(true);
    client_.OpenConnection();
    std::string answer;
    const Caught caught = CatchFrom([&] {
      client_.WriteText("GET\r\n\r\n");
      answer = client_.ReadUntilClosed();
    });
    EXPECT_EQ(caught.message, tc.message);
    EXPECT_EQ(answer, tc.message.empty() ? "fine" : "");
    client_.CloseConnection();
    client_.SetIntercept(nullptr);
  }
  if (saved)
    ::setenv(kVariable, saved->c_str(), 1);
  else
    ::unsetenv(kVariable);
}

TEST_F(TlsClient, APeerThatDoesNotSpeakTlsIsRefused) {
  ScriptedPeer plain([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadExactly(5);  // the start of the client's hello
    c.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    c.WaitClosed();
  });
  Connect(plain.Port());
  const Caught caught = CatchFrom([&] { client_.WriteText("GET\r\n\r\n"); });
  EXPECT_EQ(caught.class_name, "EIdTLSError");
  EXPECT_EQ(caught.message, "TLS: handshake failed: wrong version number");
  client_.CloseConnection();
  EXPECT_EQ(plain.Finish(), "");
}

TEST_F(TlsClient, ASilentPeerTimesOutWithinTheWaitBound) {
  intercept_.WaitTimeout = 300;
  // Silent during the handshake: a plain listener that never answers.
  ScriptedPeer mute([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.WaitClosed();
  });
  Connect(mute.Port());
  Caught caught = CatchFrom([&] { client_.WriteText("GET\r\n\r\n"); });
  EXPECT_EQ(caught.error_number, WsaError::TimedOut) << caught.message;
  client_.CloseConnection();
  EXPECT_EQ(mute.Finish(), "");
  // Silent after the handshake: the read gives up the same way.
  ScriptedTlsPeer peer(server_, "", ScriptedTlsPeer::Ending::kStaySilent);
  Connect(peer.Port());
  client_.WriteText("GET\r\n\r\n");
  TStringStream out;
  caught = CatchFrom([&] { client_.ReadToStream(out, -1, true); });
  EXPECT_EQ(caught.error_number, WsaError::TimedOut) << caught.message;
}

}  // namespace
