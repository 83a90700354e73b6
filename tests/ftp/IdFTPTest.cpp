/*
 * Tests the FTP client against a scripted server on loopback. Each script lists the exact lines
 * the client must send and the replies it gets, while the test body drives a TIdFTP through the
 * same conversation and then checks results, exceptions and work events. Script and body must name
 * their steps in the same order. The body logs out before it calls Finish, because a script ends
 * by waiting for the client to close; an empty text from Finish means that the script met no
 * mismatch. Variables that a script sets are read after Finish.
 */
#include "ftp/IdFTP.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rtl/SysUtils.h"
#include "sockets/IdSocketHandle.h"
#include "support/FtpScript.h"
#include "support/PrivateNetwork.h"
#include "support/ScriptedPeer.h"
#include "support/TestUtil.h"

using namespace testing_support;

namespace {

// The work events an FTP client's handlers see, and whether every one came from the transfer's
// data connection.
struct WorkLog {
  std::vector<std::string> events;
  bool from_data_connection = true;
  bool counts_grow = true;
  int64_t last_count = 0;

  // The handlers keep the addresses of this log and of the client, so the log must stay in place
  // and alive while transfers run.
  void Attach(TIdFTP& ftp) {
    ftp.OnWorkBegin = [this, &ftp](TComponent* sender, TWorkMode mode, int64_t max) {
      Check(ftp, sender, mode);
      events.push_back("begin " + std::to_string(max));
    };
    ftp.OnWork = [this, &ftp](TComponent* sender, TWorkMode mode, int64_t count) {
      Check(ftp, sender, mode);
      // Equal counts are allowed. last_count is not reset when a transfer begins, so counts_grow
      // is meaningful for one transfer per log.
      counts_grow = counts_grow && count >= last_count;
      last_count = count;
      events.push_back("work " + std::to_string(count));
    };
    ftp.OnWorkEnd = [this, &ftp](TComponent* sender, TWorkMode mode) {
      Check(ftp, sender, mode);
      events.push_back("end");
    };
  }
  void Check(TIdFTP& ftp, TComponent* sender, TWorkMode mode) {
    // The null test matters: outside a transfer DataConnection() is null too, and a null sender
    // would otherwise compare equal. The flag is only ever lowered, so one bad event is enough to
    // fail the test.
    from_data_connection = from_data_connection && sender != nullptr && sender != &ftp &&
                           sender == ftp.DataConnection() && mode == wmRead;
  }
};

std::string Contents(TMemoryStream& stream) {
  // Built from pointer and length, so zero bytes in the data do not cut the text short.
  return std::string(stream.Memory(), static_cast<size_t>(stream.Size()));
}

std::vector<std::string> Lines(const TStringList& list) {
  return {list.begin(), list.end()};
}

void Point(TIdFTP& ftp, const ScriptedPeer& peer) {
  ftp.Host = "127.0.0.1";
  ftp.Port = peer.Port();
}

// Serves one active-mode data command: PORT, the command, 150, the data from 127.0.0.1, close.
void ServeActiveData(PeerConnection& control, const std::string& command, const std::string& data) {
  // The port is taken from the client's own PORT line, so this has to run before the command is
  // read. The final reply is left to the caller, which lets a test choose how the transfer ends.
  FtpAddress a = ExpectPort(control);
  control.ExpectLine(command);
  FtpReply(control, "150 opening data connection");
  PeerConnection d = ScriptedPeer::Connect(a.ip, a.port);
  d.Send(data);
  // In stream mode the closing of the data connection is what marks the end of the data.
  d.Close();
}

void ExpectQuitAndClose(PeerConnection& control) {
  control.ExpectLine("Quit");
  // Closing has to follow within five seconds. The exception leaves the script and shows up as the
  // text that Finish returns.
  if (!control.WaitClosed(5s)) throw PeerFailure("peer: client kept the connection after Quit");
}

}  // namespace

TEST(IdFTPTest, FileConversationOfTheRelay) {
  const std::string file = PatternBytes(100000);  // several receive blocks
  std::string port_ip;
  ScriptedPeer peer([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    // A reply of several lines runs from "220-" to the line that starts with "220 ". Taking the
    // first line for the whole reply would leave the others to be read as answers to later
    // commands.
    c.Send("220-Welcome\r\n220-to the test server\r\n220 ready\r\n");
    c.ExpectLine("user anonymous");
    FtpReply(c, "331 password please");
    c.ExpectLine("pass tarnwick@example.com");
    // The blank line and the indented one carry no code and must not end the reply; the line "230
    // logged in" does.
    c.Send("230-Hello\r\n\r\n  there\r\n230 logged in\r\n");
    c.ExpectLine("type I");
    FtpReply(c, "200 type set to I");
    c.ExpectLine("syst");
    FtpReply(c, "215 UNIX Type: L8");
    c.ExpectLine("SIZE /pub/f.bin");
    FtpReply(c, "213 100000");
    // The data connection goes to the address and port the client names here, which is also how
    // the test learns which local address it offered.
    FtpAddress a = ExpectPort(c);
    port_ip = a.ip;
    c.ExpectLine("retr /pub/f.bin");
    FtpReply(c, "150 opening BINARY mode data connection");
    PeerConnection d = ScriptedPeer::Connect(a.ip, a.port);
    d.Send(file);
    d.Close();
    FtpReply(c, "226 transfer complete");
    ExpectQuitAndClose(c);  // no 221 is sent: the client must not wait for it
  });
  TIdFTP ftp;
  EXPECT_EQ(ftp.Port, 21);
  WorkLog log;
  log.Attach(ftp);
  Point(ftp, peer);
  ftp.User = "anonymous";
  ftp.Password = "tarnwick@example.com";
  // Set before connecting, this sends nothing: the script sees one "type I", the one that belongs
  // to the login.
  ftp.SetTransferType(ftBinary);
  ftp.ConnectAndLogin(true);
  EXPECT_EQ(ftp.SystemTypeText, " UNIX Type: L8");
  EXPECT_EQ(ftp.QueryFileSize("/pub/f.bin"), 100000);
  TMemoryStream stream;
  ftp.Retrieve("/pub/f.bin", stream);
  // The data connection is gone as soon as the transfer returns, before the logout.
  EXPECT_EQ(ftp.DataConnection(), nullptr);
  ftp.Logout();
  EXPECT_FALSE(ftp.IsConnected());
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(port_ip, "127.0.0.1");  // the control connection's local address
  EXPECT_TRUE(Contents(stream) == file);
  // An assertion that stops the test, since front() and back() of an empty list are undefined.
  // Three is one begin, at least one work event and one end.
  ASSERT_GE(log.events.size(), 3u);
  // The announced maximum is 0 although the SIZE query has just returned 100000: the size is not
  // passed on to the work events.
  EXPECT_EQ(log.events.front(), "begin 0");
  EXPECT_EQ(log.events.back(), "end");
  EXPECT_EQ(log.last_count, 100000);
  EXPECT_TRUE(log.counts_grow);
  EXPECT_TRUE(log.from_data_connection);
}

TEST(IdFTPTest, DirectoryConversationOfTheRelay) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 ready");
    c.ExpectLine("user anonymous");
    // A 230 straight after the user name completes the login, so no pass line may follow even
    // though a password is set.
    FtpReply(c, "230 no password needed");
    c.ExpectLine("type I");
    FtpReply(c, "200 ok");
    c.ExpectLine("syst");
    // This refusal does not fail the login; the system type becomes "Unknown" instead.
    FtpReply(c, "500 unknown command");
    c.ExpectLine("CWD /pub/dir");
    FtpReply(c, "250 directory changed");
    c.ExpectLine("type A");
    FtpReply(c, "200 type set to A");
    // The listing mixes its line ends: CR LF, a lone LF and a lone CR each end a line, and the
    // final CR LF adds no empty one. The result is four lines.
    ServeActiveData(c, "list", "drwx a\r\n-rw- b\nc\rd\r\n");
    FtpReply(c, "226 closing data connection");
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  Point(ftp, peer);
  ftp.User = "anonymous";
  ftp.Password = "unused@example.com";
  ftp.ConnectAndLogin(true);
  EXPECT_EQ(ftp.SystemTypeText, "Unknown");
  ftp.ChangeDirectory("/pub/dir");
  ftp.SetTransferType(ftASCII);
  ftp.SetTransferType(ftASCII);  // same value: nothing is sent
  EXPECT_EQ(ftp.TransferType(), ftASCII);
  TStringList lines;
  // Must be gone afterwards, because a successful listing replaces what the list held.
  lines.Add("stale");
  // With an empty argument the command goes out as the bare word "list".
  ftp.ListDirectory(lines, "", true);
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(Lines(lines), (std::vector<std::string>{"drwx a", "-rw- b", "c", "d"}));
}

// Every way a connect and login can end. A failure must leave the connection closed, with the
// reply's code and whole line in the exception.
TEST(IdFTPTest, LoginOutcomes) {
  struct Step {
    // An empty text makes the script send its reply without reading a line first, as the greeting
    // requires.
    std::string expect;  // the client's line; empty for the greeting
    std::string reply;
  };
  struct Case {
    const char* name;
    std::string user, password;
    bool login;
    std::vector<Step> steps;
    int failure;  // 0: success, -1: argument refused, otherwise the reply code
    std::string system_type;
  };
  // The accepted conversation up to the type command. The cases built with the helper below differ
  // in the answer to syst alone.
  const std::vector<Step> to_syst = {
      {"", "220 hi"}, {"user u", "331 pw"}, {"pass p", "230 in"}, {"type I", "200 ok"}};
  auto with = [&](std::vector<Step> tail) {
    std::vector<Step> s = to_syst;
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
  };
  // Codes are judged per command: pass accepts 231 as well as 230, and syst accepts 200 and takes
  // even the text of a 510, while a 502 fails the login. In the last case the script stops at the
  // 331, because the password is refused on the client's side and no pass line goes out.
  const std::vector<Case> cases = {
      {"greeting only", "u", "p", false, {{"", "220 hi"}}, 0, ""},
      {"greeting refused", "u", "p", true, {{"", "421 too many users"}}, 421, ""},
      {"230 to an empty user",
       "",
       "p",
       true,
       {{"", "220 hi"}, {"user ", "230 in"}, {"type I", "200 ok"}, {"syst", "215 UNIX"}},
       0,
       " UNIX"},
      {"231 to pass, syst 200",
       "u",
       "p",
       true,
       {{"", "220 hi"},
        {"user u", "331 pw"},
        {"pass p", "231 in"},
        {"type I", "200 ok"},
        {"syst", "200 Windows_NT"}},
       0,
       " Windows_NT"},
      {"syst 510", "u", "p", true, with({{"syst", "510 odd"}}), 0, " odd"},
      {"syst 502", "u", "p", true, with({{"syst", "502 not implemented"}}), 502, ""},
      {"user refused", "u", "p", true, {{"", "220 hi"}, {"user u", "530 go away"}}, 530, ""},
      {"password refused",
       "u",
       "p",
       true,
       {{"", "220 hi"}, {"user u", "331 pw"}, {"pass p", "530 Login incorrect."}},
       530,
       ""},
      {"type refused",
       "u",
       "p",
       true,
       {{"", "220 hi"}, {"user u", "331 pw"}, {"pass p", "230 in"}, {"type I", "504 no"}},
       504,
       ""},
      {"line break in the password",
       "u",
       "p\r\nDELE x",
       true,
       {{"", "220 hi"}, {"user u", "331 pw"}},
       -1,
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      for (const Step& s : k.steps) {
        if (!s.expect.empty()) c.ExpectLine(s.expect);
        FtpReply(c, s.reply);
      }
      // A successful case ends with Quit. After a failure the client drops the connection by
      // itself, and a Quit line would count as sending more.
      if (k.failure == 0)
        ExpectQuitAndClose(c);
      else if (!c.WaitClosed(5s))
        throw PeerFailure("peer: client sent more or kept the connection after the failure");
    });
    TIdFTP ftp;
    Point(ftp, peer);
    ftp.User = k.user;
    ftp.Password = k.password;
    // Stays 0 when nothing is thrown. Exceptions of other types are not caught here and fail the
    // test.
    int failure = 0;
    std::string message;
    try {
      ftp.ConnectAndLogin(k.login);
    } catch (const EIdProtocolReplyError& e) {
      failure = e.ReplyCode;
      message = e.Message();
    } catch (const EIdFTPCommandArgumentError&) {
      failure = -1;
    }
    EXPECT_EQ(failure, k.failure);
    if (failure > 0) {
      // A failing script ends with the reply that caused the failure, so the last step holds the
      // expected message. A refused argument, -1, has no reply to compare.
      EXPECT_EQ(message, k.steps.back().reply);
    }
    if (failure == 0) {
      EXPECT_EQ(ftp.SystemTypeText, k.system_type);
      // Only a successful case still has a connection to end, and its script is waiting for the
      // Quit.
      ftp.Logout();
    }
    EXPECT_FALSE(ftp.IsConnected());
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST(IdFTPTest, SizeReplies) {
  // Whatever does not convert to a size of zero or more gives -1 and no exception. 5000000000 is
  // above 4294967295, so the result must be wider than 32 bits.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"213 1234", 1234},
      {"550 /f: No such file or directory", -1},
      {"213 junk", -1},
      {"213", 213},  // no blank: the whole line converts
      {"213 5000000000", 5000000000},
      {"213 -7", -1},
  };
  ScriptedPeer peer([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    // The same table drives both sides, so each reply answers the query of its own row.
    for (const auto& k : cases) {
      c.ExpectLine("SIZE /f");
      FtpReply(c, k.first);
    }
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  Point(ftp, peer);
  // Without a login the client stops after the greeting, so the next line the script reads is the
  // first SIZE.
  ftp.ConnectAndLogin(false);
  for (const auto& k : cases) EXPECT_EQ(ftp.QueryFileSize("/f"), k.second) << k.first;
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdFTPTest, PassiveReplies) {
  struct Case {
    std::string reply;
    std::string result;  // "host:port", "convert" or "reply <code>"
  };
  // The last two numbers are the port's high and low byte: 19,137 is 19 * 256 + 137 = 5001, and
  // 4,1 is 1025. All rows share one connection, so a refused reply must also leave it usable for
  // the next PASV.
  const std::vector<Case> cases = {
      {"227 Entering Passive Mode (192,168,0,5,19,137)", "192.168.0.5:5001"},
      {"227 10,0,0,1,4,1", "10.0.0.1:1025"},
      {"227 Entering Passive Mode (127,0,0,1,0,21).", "127.0.0.1:21"},
      {"227 Entering Passive Mode (127,0,0,1,19)", "convert"},
      {"227 Entering Passive Mode (127,0,0,1,x,1)", "convert"},
      {"227 Entering Passive Mode (127,0,0,1,,1)", "convert"},
      {"227 Entering Passive Mode (127,0,0,1,256,1)", "convert"},
      {"227 Entering Passive Mode (127,0,0,300,4,1)", "convert"},
      {"227 Entering Passive Mode (127,0,evil.example,1,4,1)", "convert"},
      {"227 Entering Passive Mode )127,0,0,1,4,1(", "convert"},
      {"500 PASV not understood", "reply 500"},
  };
  ScriptedPeer peer([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    for (const Case& k : cases) {
      c.ExpectLine("PASV");
      FtpReply(c, k.reply);
    }
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  Point(ftp, peer);
  ftp.ConnectAndLogin(false);
  for (const Case& k : cases) {
    std::string result;
    try {
      std::string host;
      int32_t port = 0;
      ftp.RequestPassive(host, port);
      // Reached only when the request returned, so the result never mixes a failure with a host
      // and port.
      result = host + ":" + std::to_string(port);
    } catch (const EConvertError&) {
      result = "convert";
    } catch (const EIdProtocolReplyError& e) {
      result = "reply " + std::to_string(e.ReplyCode);
    }
    EXPECT_EQ(result, k.result) << k.reply;
  }
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdFTPTest, PassiveRetrieve) {
  const std::string file = PatternBytes(70000, 7);
  ScriptedPeer peer([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    // The peer offers its own listening port, split into two bytes: 40000 would go out as 156,64,
    // because 156 * 256 + 64 = 40000. The data connection therefore arrives at the same listener
    // as the control connection and is taken by the second Accept.
    c.ExpectLine("PASV");
    // Another address than the server's: only the port of the reply is used.
    FtpReply(c, "227 Entering Passive Mode (127,0,0,9," + std::to_string(p.Port() / 256) + "," +
                    std::to_string(p.Port() % 256) + ")");
    c.ExpectLine("retr /p");  // passive sends the command before connecting
    PeerConnection d = p.Accept();
    FtpReply(c, "150 ok");
    d.Send(file);
    d.Close();
    FtpReply(c, "226 done");
    // A malformed address fails before the command is sent.
    c.ExpectLine("PASV");
    FtpReply(c, "227 Entering Passive Mode (127,0,0,1,4)");
    // Quit is the next line after the malformed reply; a retr sent in spite of it would break the
    // script here.
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  WorkLog log;
  log.Attach(ftp);
  Point(ftp, peer);
  ftp.Passive = true;
  ftp.ConnectAndLogin(false);
  TMemoryStream stream;
  ftp.Retrieve("/p", stream);
  EXPECT_TRUE(Contents(stream) == file);
  EXPECT_EQ(log.last_count, 70000);
  EXPECT_TRUE(log.from_data_connection);
  EXPECT_THROW(ftp.Retrieve("/p", stream), EConvertError);
  // The failed attempt leaves no data connection behind either.
  EXPECT_EQ(ftp.DataConnection(), nullptr);
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
}

TEST(IdFTPTest, PortLines) {
  struct Case {
    std::string ip;
    int32_t port;
    std::string line;
  };
  // The port goes out as quotient and remainder by 256: 5001 is 19 * 256 + 137, 21 has a zero high
  // byte, and 65535 gives 255 in both.
  const std::vector<Case> cases = {
      {"192.168.0.10", 5001, "PORT 192,168,0,10,19,137"},
      {"127.0.0.1", 21, "PORT 127,0,0,1,0,21"},
      {"10.0.0.1", 65535, "PORT 10,0,0,1,255,255"},
  };
  ScriptedPeer peer([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    for (const Case& k : cases) {
      c.ExpectLine(k.line);
      FtpReply(c, "200 ok");
    }
    c.ExpectLine(cases.front().line);
    FtpReply(c, "500 PORT refused");
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  Point(ftp, peer);
  ftp.ConnectAndLogin(false);
  for (const Case& k : cases) {
    // The handle is filled by hand with an address and a port; the command line is built from
    // these two fields.
    TIdSocketHandle handle;
    handle.IP = k.ip;
    handle.Port = k.port;
    ftp.SendPortCommand(handle);
  }
  // The same address was accepted in the first row, so it is the 500 reply that makes this call
  // fail.
  TIdSocketHandle refused;
  refused.IP = cases.front().ip;
  refused.Port = cases.front().port;
  EXPECT_THROW(ftp.SendPortCommand(refused), EIdProtocolReplyError);
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
}

// The final replies of a data command, on one control connection that stays usable after each
// failure; the data already received stays in the stream.
TEST(IdFTPTest, FinalReplies) {
  struct Case {
    std::vector<std::string> replies;
    int failure;  // 0 or the code of the reply that fails
  };
  const std::vector<Case> cases = {
      {{"226 done"}, 0},
      {{"225 closing"}, 0},
      {{"250 ok"}, 0},
      // A 426 of the server's own is final: the client fails at once and waits for nothing more
      // (the next case's PORT comes right after it).
      {{"426 Failure writing network stream."}, 426},
      {{"451 local error"}, 451},
  };
  ScriptedPeer peer([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    for (const Case& k : cases) {
      ServeActiveData(c, "retr /f", "abc");
      // These replies come after the data connection has closed, so the client holds all the data
      // before it learns how the transfer ended.
      for (const std::string& r : k.replies) FtpReply(c, r);
    }
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  Point(ftp, peer);
  ftp.ConnectAndLogin(false);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.replies.back());
    TMemoryStream stream;
    int failure = 0;
    try {
      ftp.Retrieve("/f", stream);
    } catch (const EIdProtocolReplyError& e) {
      failure = e.ReplyCode;
    }
    EXPECT_EQ(failure, k.failure);
    EXPECT_EQ(Contents(stream), "abc");
    // The next row's PORT goes out on this same connection, so a failure must not close it.
    EXPECT_TRUE(ftp.IsConnected());
  }
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
}

// A refused PORT sends no command; a refused command frees the listener and reads no final
// reply; a failed listing leaves the list as it was.
TEST(IdFTPTest, RefusedTransfers) {
  bool listener_gone = false;
  ScriptedPeer peer([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    // The next line the script reads is another PORT, which shows that no list command followed
    // the refusal.
    ExpectPort(c, "500 PORT refused");
    // The address is kept to find out later whether the client still listens there.
    FtpAddress a = ExpectPort(c);
    c.ExpectLine("retr /missing");
    FtpReply(c, "550 /missing: No such file or directory");
    ExpectQuitAndClose(c);
    // A connection attempt that fails is the good outcome. The client object still exists while
    // the script runs, so its destructor is not what closed the listener.
    try {
      ScriptedPeer::Connect(a.ip, a.port);
    } catch (const PeerFailure&) {
      listener_gone = true;
    }
  });
  TIdFTP ftp;
  Point(ftp, peer);
  ftp.ConnectAndLogin(false);
  TStringList lines;
  lines.Add("kept");
  // Caught by hand rather than with EXPECT_THROW because the reply code is checked too; the
  // ADD_FAILURE covers the case that nothing is thrown.
  try {
    ftp.ListDirectory(lines, "", true);
    ADD_FAILURE() << "a refused PORT must fail the listing";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.ReplyCode, 500);
  }
  EXPECT_EQ(Lines(lines), std::vector<std::string>{"kept"});
  TMemoryStream stream;
  try {
    ftp.Retrieve("/missing", stream);
    ADD_FAILURE() << "a refused retr must fail";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.ReplyCode, 550);
    EXPECT_EQ(e.Message(), "550 /missing: No such file or directory");
  }
  EXPECT_EQ(ftp.DataConnection(), nullptr);
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_TRUE(listener_gone);
}

TEST(IdFTPTest, ZeroByteFileWorkEvents) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    // The data connection opens and closes without a byte, which is a complete transfer and not an
    // error.
    ServeActiveData(c, "retr /empty", "");
    FtpReply(c, "226 done");
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  WorkLog log;
  log.Attach(ftp);
  Point(ftp, peer);
  ftp.ConnectAndLogin(false);
  TMemoryStream stream;
  // The stream starts with three bytes and its position at 3. An empty transfer must neither clear
  // it nor move it back.
  stream.WriteText("abc");
  ftp.Retrieve("/empty", stream);
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
  // A count of 0 is reported once between begin and end, even though no data arrived.
  EXPECT_EQ(log.events, (std::vector<std::string>{"begin 0", "work 0", "end"}));
  EXPECT_TRUE(log.from_data_connection);
  EXPECT_EQ(Contents(stream), "abc");
  EXPECT_EQ(stream.Position(), 3);
}

// The data listener takes the data only from the address of the control connection's peer.
TEST(IdFTPTest, ActiveDataFromAnotherAddressIsRefused) {
  bool stranger_closed = false;
  ScriptedPeer peer([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    FtpAddress a = ExpectPort(c);
    c.ExpectLine("retr /f");
    FtpReply(c, "150 ok");
    PeerConnection stranger = ConnectFrom("127.0.0.2", a.ip, a.port);
    stranger.Send("forged");
    // The stranger has to be dropped while the client goes on waiting, because the genuine
    // connection is made after this.
    stranger_closed = stranger.WaitClosed(5s);
    PeerConnection d = ConnectFrom("127.0.0.1", a.ip, a.port);
    d.Send("genuine");
    d.Close();
    FtpReply(c, "226 done");
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  Point(ftp, peer);
  ftp.ConnectAndLogin(false);
  TMemoryStream stream;
  ftp.Retrieve("/f", stream);
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_TRUE(stranger_closed);
  EXPECT_EQ(Contents(stream), "genuine");
}

// Handlers that run inside a transfer: a type change is ignored, and an abort sends ABOR, ends
// the read and still takes the final replies.
TEST(IdFTPTest, AbortFromWorkHandler) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    FtpAddress a = ExpectPort(c);
    c.ExpectLine("retr /big");
    FtpReply(c, "150 ok");
    PeerConnection d = ScriptedPeer::Connect(a.ip, a.port);
    // The server leaves the data connection open after these four bytes, so only the abort can end
    // the client's read.
    d.Send("part");
    c.ExpectLine("ABOR");
    if (!d.WaitClosed(5s)) throw PeerFailure("peer: data connection stayed open after ABOR");
    // Two replies follow an abort, and both must be consumed. The 426 is no failure here, unlike a
    // 426 without ABOR in FinalReplies, and Retrieve returns normally. If the 226 were left
    // unread, it would stand as the answer to a later command.
    FtpReply(c, "426 transfer aborted");
    FtpReply(c, "226 abort successful");
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  Point(ftp, peer);
  bool aborted = false;
  ftp.OnWork = [&](TComponent*, TWorkMode, int64_t count) {
    // A report of 0 is passed over, so some data has arrived before the abort. The flag keeps a
    // further report from sending a second ABOR.
    if (count > 0 && !aborted) {
      aborted = true;
      // The script expects ABOR as the very next line, so a type command sent from here would fail
      // it.
      ftp.SetTransferType(ftASCII);
      ftp.AbortTransfer();
    }
  };
  ftp.ConnectAndLogin(false);
  TMemoryStream stream;
  ftp.Retrieve("/big", stream);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(ftp.TransferType(), ftBinary);
  // What arrived before the abort stays in the stream.
  EXPECT_EQ(Contents(stream), "part");
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
}

// Outside text cannot add commands: an argument holding CR or LF is refused before anything of
// the command goes out, and the connection stays usable.
TEST(IdFTPTest, LineBreaksInArgumentsAreRefused) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    c.ExpectLine("CWD /ok");  // the first line after the refusals
    FtpReply(c, "250 ok");
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  Point(ftp, peer);
  ftp.ConnectAndLogin(false);
  TStringList lines;
  TMemoryStream stream;
  // CR LF, a lone LF and a lone CR are all covered, in file names, in the listing argument and in
  // a raw data command. The lambdas refer to the client, the list and the stream, which must
  // outlive the loop below.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"retrieve", [&] { ftp.Retrieve("/a\r\nDELE /b", stream); }},
      {"change directory", [&] { ftp.ChangeDirectory("/d\nDELE /b"); }},
      {"size", [&] { ftp.QueryFileSize("/f\r"); }},
      {"list", [&] { ftp.ListDirectory(lines, "x\ny", true); }},
      {"data command", [&] { ftp.RunDataCommand("retr a\r\nb", stream); }},
  };
  for (const auto& [name, operation] : operations)
    EXPECT_THROW(operation(), EIdFTPCommandArgumentError) << name;
  EXPECT_TRUE(ftp.IsConnected());
  // This is the first command the script sees after the greeting; any part of a refused one would
  // arrive before it and break the match.
  ftp.ChangeDirectory("/ok");
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
}

// Over an IPv6 control connection the data connections are negotiated with EPSV and EPRT; the
// replies are read as strictly as PASV's, and the data still comes only from the control peer.
class IdFTPExtendedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterPrivateNetwork();
    // IPv6 has the single loopback address ::1, so a connection from elsewhere needs a second
    // address, added once the private network has been entered.
    AddLoopbackAddress("fd00::2");
  }
};

TEST_F(IdFTPExtendedTest, ExtendedPassiveReplies) {
  struct Case {
    std::string reply;
    std::string result;  // the port, "convert" or "reply <code>"
  };
  // The delimiter may be any one printable character that is no digit, the same in all four
  // places, with nothing between the first three. The port runs from 1 to 65535, and the zeros in
  // 0000006446 make it too long although its value is in range.
  const std::vector<Case> cases = {
      {"229 Entering Extended Passive Mode (|||6446|)", "6446"},
      {"229 Entering Extended Passive Mode (!!!1!).", "1"},
      {"229 (###65535#)", "65535"},
      // A reply that names an address points elsewhere: refused, not half read.
      {"229 Entering Extended Passive Mode (|2|fd00::2|6446|)", "convert"},
      {"229 Entering Extended Passive Mode (|1|127.0.0.1|6446|)", "convert"},
      {"229 Entering Extended Passive Mode (||||)", "convert"},
      {"229 Entering Extended Passive Mode (|||0|)", "convert"},
      {"229 Entering Extended Passive Mode (|||65536|)", "convert"},
      {"229 Entering Extended Passive Mode (|||+80|)", "convert"},
      {"229 Entering Extended Passive Mode (|||64 6|)", "convert"},
      {"229 Entering Extended Passive Mode (|||6446!)", "convert"},
      {"229 Entering Extended Passive Mode (1116446 1)", "convert"},
      {"229 Entering Extended Passive Mode (|||6446|", "convert"},
      {"229 Entering Extended Passive Mode |||6446|", "convert"},
      {"229 Entering Extended Passive Mode (|||0000006446|)", "convert"},
      {"500 EPSV not understood", "reply 500"},
  };
  // Port 0 lets the system choose a free port, which the client then takes from peer.Port().
  ScriptedPeer peer("::1", 0, [&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    for (const Case& k : cases) {
      c.ExpectLine("EPSV");
      FtpReply(c, k.reply);
    }
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  ftp.Host = "::1";
  ftp.Port = peer.Port();
  ftp.ConnectAndLogin(false);
  EXPECT_TRUE(ftp.UsesExtendedDataCommands());
  for (const Case& k : cases) {
    std::string result;
    try {
      // The reply yields a port and no host, because the data connection goes to the control
      // connection's peer.
      result = std::to_string(ftp.RequestExtendedPassive());
    } catch (const EConvertError&) {
      result = "convert";
    } catch (const EIdProtocolReplyError& e) {
      result = "reply " + std::to_string(e.ReplyCode);
    }
    EXPECT_EQ(result, k.result) << k.reply;
  }
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
}

TEST_F(IdFTPExtendedTest, PassiveAndActiveTransfersOverIPv6) {
  const std::string file = PatternBytes(70000, 9);
  bool stranger_closed = false;
  ScriptedPeer peer("::1", 0, [&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    FtpReply(c, "220 hi");
    // Passive: EPSV, the command, then the data connection to the control peer.
    c.ExpectLine("EPSV");
    // As in the IPv4 test, the peer offers its own listening port, so the next Accept takes the
    // data connection.
    FtpReply(c, "229 Entering Extended Passive Mode (|||" + std::to_string(p.Port()) + "|)");
    c.ExpectLine("retr /p");
    PeerConnection d = p.Accept();
    if (d.RemoteIP() != "::1") throw PeerFailure("data from " + d.RemoteIP());
    FtpReply(c, "150 ok");
    d.Send(file);
    d.Close();
    FtpReply(c, "226 done");
    // A reply that names another host: nothing follows, not even the command.
    c.ExpectLine("EPSV");
    FtpReply(c,
             "229 Entering Extended Passive Mode (|2|fd00::2|" + std::to_string(p.Port()) + "|)");
    // Active: EPRT with the control connection's local address; data from elsewhere is turned
    // away, the control peer's is taken.
    const std::string line = c.ReadLine();
    const std::string prefix = "EPRT |2|::1|";
    // The prefix is tested first: once it matches, the line is long enough for the cut of its last
    // three characters, the closing delimiter and CR LF.
    if (line.rfind(prefix, 0) != 0 || line.substr(line.size() - 3) != "|\r\n")
      throw PeerFailure("expected an EPRT line, got " + line);
    // The conversion stops at the closing delimiter: "50000|" gives 50000.
    const int port = std::stoi(line.substr(prefix.size()));
    FtpReply(c, "200 EPRT command successful.");
    c.ExpectLine("list");
    FtpReply(c, "150 ok");
    // The stranger connects before the genuine peer, so taking the first comer would put "forged"
    // into the listing.
    PeerConnection stranger = ConnectFrom("fd00::2", "::1", port);
    stranger.Send("forged");
    stranger_closed = stranger.WaitClosed(5s);
    PeerConnection genuine = ConnectFrom("::1", "::1", port);
    genuine.Send("a\r\nb\r\n");
    genuine.Close();
    FtpReply(c, "226 done");
    ExpectQuitAndClose(c);
  });
  TIdFTP ftp;
  ftp.Host = "::1";
  ftp.Port = peer.Port();
  ftp.ConnectAndLogin(false);
  // The mode is read for each transfer, so it can change on an open connection, as it does again
  // before the listing.
  ftp.Passive = true;
  TMemoryStream stream;
  ftp.Retrieve("/p", stream);
  EXPECT_TRUE(Contents(stream) == file);
  // The script reads EPRT as the next line, so this failed attempt must send no retr.
  EXPECT_THROW(ftp.Retrieve("/p", stream), EConvertError);
  ftp.Passive = false;
  TStringList listing;
  ftp.ListDirectory(listing, "", true);
  EXPECT_EQ(Lines(listing), (std::vector<std::string>{"a", "b"}));
  ftp.Logout();
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_TRUE(stranger_closed);
}
