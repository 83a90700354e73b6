// The built program as a FastCGI server, driven by a raw FastCGI client: every answer is
// compared with what the CGI program writes for the same inputs in the same test; requests run
// apart from each other, aborts reach the origin, bad input ends only its own connection, and
// SIGTERM lets the requests under way finish.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FcgiClient.h"
#include "ScriptedPeer.h"
#include "Shell.h"
#include "TestUtil.h"
#include "Tripwire.h"

namespace {

using namespace testing_support;
using Params = std::map<std::string, std::string>;

std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An origin that serves `body` as /f to `visits` relays in turn (HEAD, then GET, each relay on a
// connection of its own), and answers HEAD alone when the relay asks for nothing more.
ScriptedPeer::Script ServeFile(const std::string& body, int visits) {
  return [body, visits](ScriptedPeer& p) {
    for (int i = 0; i < visits; ++i) {
      PeerConnection c = p.Accept();
      c.ReadHeaderBlock();
      c.Send(Reply("200 OK", "Content-Type: text/plain\r\nETag: \"v1\"\r\n", ""));
      std::string head;
      try {
        head = c.ReadHeaderBlock(5s);
      } catch (const PeerFailure&) {
        continue;  // a HEAD request: the relay closed
      }
      c.Send(Reply("200 OK", "Content-Type: text/plain\r\nETag: \"v1\"\r\n", body));
      // Closed here: a request process that kept it finds it closed at its next request.
    }
  };
}

// The CGI program's answer for the same inputs: standard output, standard error, exit code.
RunResult RunCgi(const Params& params) {
  RelayRun run;
  Params env = params;
  if (auto it = env.find("QUERY_STRING"); it != env.end()) {
    run.query_string = it->second;
    env.erase(it);
  }
  run.extra_env = env;
  return RunRelay(run);
}

long PeakMemoryKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(FcgiServer, EachRequestAnswersAsTheCgiProgramDoes) {
  ScriptedPeer origin(ServeFile(std::string(3000, 'b') + "end", 4));
  const std::string file = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f";
  const struct {
    const char* what;
    Params params;
  } cases[] = {
      {"no address", {{"REQUEST_METHOD", "GET"}}},
      {"a file", {{"QUERY_STRING", file}, {"REQUEST_METHOD", "GET"}}},
      {"a file, reversed, HEAD only",
       {{"QUERY_STRING", std::string(file.rbegin(), file.rend())}, {"REQUEST_METHOD", "HEAD"}}},
      {"a refused connection and a setting that is no number",
       {{"QUERY_STRING", "http://127.0.0.1:1/x"}, {"TARNWICK_TIMEOUT", "soon"}}},
      {"a target the settings refuse",
       {{"QUERY_STRING", "http://127.0.0.1:1/x"}, {"TARNWICK_TARGETS", "public"}}},
      {"an address over the length bound",
       {{"QUERY_STRING", "http://h/" + std::string(1100, 'a')}}},
      {"a page in the visitor's language",
       {{"QUERY_STRING", "http://127.0.0.1:1/x"},
        {"TARNWICK_PAGES", "auto"},
        {"HTTP_ACCEPT_LANGUAGE", "en;q=0.9, ja;q=0.3"}}},
      {"a method that is not relayed", {{"QUERY_STRING", file}, {"REQUEST_METHOD", "POST"}}},
  };
  FcgiServerProcess server;
  for (const auto& c : cases) {
    const RunResult cgi = RunCgi(c.params);
    FcgiClient client(server.Address());
    const FcgiResponse fcgi = client.Run(1, c.params);
    ASSERT_TRUE(fcgi.ended) << c.what;
    EXPECT_EQ(fcgi.out, cgi.out) << c.what;
    EXPECT_EQ(fcgi.err, cgi.err) << c.what;
    EXPECT_EQ(fcgi.app_status, static_cast<uint32_t>(cgi.exit_code)) << c.what;
    EXPECT_EQ(fcgi.protocol_status, 0) << c.what;
    EXPECT_TRUE(fcgi.out_closed) << c.what;
    EXPECT_TRUE(client.WaitClosed()) << c.what << ": a connection not kept is closed";
  }
  // One request process ran them all, one after another, and nothing of one reached the next.
  EXPECT_EQ(server.IdleChildren().size(), 1u);
  EXPECT_EQ(origin.Finish(), "");
}

TEST(FcgiServer, ParametersOverrideTheProcessEnvironmentForTheirRequestOnly) {
  FcgiServerProcess server(FcgiServerProcess::TWay::Listen, {{"TARNWICK_TARGETS", "public"}});
  const Params refused{{"QUERY_STRING", "http://127.0.0.1:1/x"}};
  Params allowed = refused;
  allowed["TARNWICK_TARGETS"] = "any";
  FcgiClient client(server.Address());
  const FcgiResponse first = client.Run(1, refused, true);
  const FcgiResponse second = client.Run(2, allowed, true);
  const FcgiResponse third = client.Run(3, refused, true);
  EXPECT_NE(first.out.find("Status: 403"), std::string::npos) << first.out;
  EXPECT_NE(second.out.find("Status: 502"), std::string::npos) << second.out;
  EXPECT_EQ(third.out, first.out);
}

// The server's bounds come from its environment alone: a request whose parameters ask for more
// is still held to them.
TEST(FcgiServer, ARequestsParametersNeverWidenTheServersBounds) {
  FcgiServerProcess server(FcgiServerProcess::TWay::Listen, {{"TARNWICK_MAX_PROCESSES", "1"},
                                                             {"TARNWICK_QUEUE_TIME", "0"},
                                                             {"TARNWICK_MAX_PER_CLIENT", "1"}});
  std::atomic<bool> release{false};
  ScriptedPeer held([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    WaitUntil([&] { return release.load(); }, 30s);
  });
  FcgiClient holder(server.Address());
  holder.Send(
      fcgi::Request(1,
                    {{"QUERY_STRING", "http://127.0.0.1:" + std::to_string(held.Port()) + "/h"},
                     {"REMOTE_ADDR", "192.0.2.1"}},
                    false));
  ASSERT_TRUE(WaitUntil([&] { return server.Children().size() == 1; }, 10s));
  Tripwire wire;
  for (const auto& [remote, status] : {std::pair{"192.0.2.1", "429"}, {"192.0.2.2", "503"}}) {
    FcgiClient client(server.Address());
    const FcgiResponse r =
        client.Run(1, {{"QUERY_STRING", "http://127.0.0.1:" + std::to_string(wire.Port()) + "/"},
                       {"REMOTE_ADDR", remote},
                       {"TARNWICK_MAX_PROCESSES", "100"},
                       {"TARNWICK_QUEUE_TIME", "60"},
                       {"TARNWICK_MAX_PER_CLIENT", "100"}});
    EXPECT_TRUE(r.ended) << remote;
    EXPECT_EQ(r.out.substr(0, 11), std::string("Status: ") + status) << r.out;
    EXPECT_NE(r.out.find("\r\nRetry-After: 1\r\n"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(wire.Touched());
  release = true;
  EXPECT_TRUE(holder.ReadResponse(1).ended);
  EXPECT_EQ(held.Finish(), "");
}

TEST(FcgiServer, ManagementRecordsRolesAndKeptConnections) {
  FcgiServerProcess server;
  FcgiClient client(server.Address());
  client.Send(fcgi::Record(fcgi::kGetValues, 0,
                           fcgi::NameValue("FCGI_MPXS_CONNS", "") +
                               fcgi::NameValue("FCGI_MAX_CONNS", "") +
                               fcgi::NameValue("FCGI_MAX_REQS", "") + fcgi::NameValue("X", "")));
  auto values = client.ReadRecord();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->type, fcgi::kGetValuesResult);
  EXPECT_EQ(values->content, fcgi::NameValue("FCGI_MPXS_CONNS", "0") +
                                 fcgi::NameValue("FCGI_MAX_CONNS", "1024") +
                                 fcgi::NameValue("FCGI_MAX_REQS", "1024"));
  client.Send(fcgi::Record(99, 0, "") + fcgi::Record(98, 7, "abc", 5));
  for (uint8_t type : {99, 98}) {
    auto unknown = client.ReadRecord();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->type, fcgi::kUnknownType);
    EXPECT_EQ(unknown->content, std::string(1, static_cast<char>(type)) + std::string(7, '\0'));
  }
  // An authorizer is refused; the kept connection then carries requests one after another, and
  // a second request while one runs is refused without disturbing it.
  client.Send(fcgi::BeginRequest(4, 2, true));
  const FcgiResponse role = client.ReadResponse(4);
  EXPECT_TRUE(role.ended);
  EXPECT_EQ(role.protocol_status, 3);
  for (uint16_t id : {1, 2}) {
    const FcgiResponse r = client.Run(id, {}, true);
    EXPECT_TRUE(r.ended);
    EXPECT_NE(r.out.find("Status: 400"), std::string::npos);
  }
  ScriptedPeer slow([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    Pause(300ms);
    c.Send(Reply("404 Not Found", "", ""));
  });
  client.Send(
      fcgi::Request(5, {{"QUERY_STRING", "http://127.0.0.1:" + std::to_string(slow.Port()) + "/x"}},
                    true) +
      fcgi::BeginRequest(6, 1, true));
  // The refusal waits for the running request's records to end, then goes before its end.
  const FcgiResponse slow_one = client.ReadResponse(5);
  EXPECT_TRUE(slow_one.ended);
  EXPECT_NE(slow_one.out.find("Status: 404"), std::string::npos) << slow_one.out;
  ASSERT_GE(slow_one.records.size(), 2u);
  const FcgiRecord& refused = slow_one.records[slow_one.records.size() - 2];
  EXPECT_EQ(refused.type, fcgi::kEndRequest);
  EXPECT_EQ(refused.id, 6);
  EXPECT_EQ(refused.content, std::string("\0\0\0\0\x01\0\0\0", 8));
  EXPECT_EQ(slow.Finish(), "");
  EXPECT_FALSE(client.WaitClosed(200ms));
}

// A request process serves requests in turn: the connection to the origin that one request
// opened carries the next ones' exchanges, counted at the origin.
TEST(FcgiServer, ARequestProcessKeepsItsOriginConnectionForTheNextRequests) {
  const std::string body = "kept\n";
  ScriptedPeer origin([&body](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    for (int i = 0; i < 3; ++i) {
      c.ReadHeaderBlock(5s);
      c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
      c.ReadHeaderBlock(5s);
      c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", body));
    }
    if (!p.NoConnection(200ms)) throw PeerFailure("a request opened a connection of its own");
  });
  FcgiServerProcess server;
  FcgiClient client(server.Address());
  const Params params{{"QUERY_STRING", "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f"},
                      {"TARNWICK_TIMEOUT", "3"}};
  for (uint16_t id : {1, 2, 3}) {
    const FcgiResponse r = client.Run(id, params, true);
    EXPECT_TRUE(r.ended) << id;
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), body.size())), body) << r.out;
  }
  EXPECT_EQ(server.IdleChildren().size(), 1u);
  EXPECT_EQ(origin.Finish(), "");
}

TEST(FcgiServer, BadInputEndsOnlyItsConnection) {
  FcgiServerProcess server;
  // One good request first, so that what a request leaves (lazily made things) is counted in.
  { FcgiClient(server.Address()).Run(1, {}); }
  ASSERT_TRUE(WaitUntil([&] { return server.Children().empty(); }, 5s));
  Pause(200ms);
  const int descriptors = server.DescriptorsButWaitingProcesses();
  const long memory = PeakMemoryKib(server.Pid());

  std::string huge_param = fcgi::BeginRequest(1, 1, false);
  std::string huge = fcgi::NameValue("HTTP_X_BIG", std::string(16 << 20, 'x'));
  for (size_t at = 0; at < huge.size(); at += 65535)
    huge_param += fcgi::Record(fcgi::kParams, 1, huge.substr(at, 65535));
  std::string tiny = fcgi::BeginRequest(1, 1, false);
  std::string pairs;
  for (int i = 0; i < 50000; ++i) pairs += fcgi::NameValue("H" + std::to_string(i), "v");
  for (size_t at = 0; at < pairs.size(); at += 65535)
    tiny += fcgi::Record(fcgi::kParams, 1, pairs.substr(at, 65535));
  const std::string request = fcgi::Request(1, {});
  const struct {
    const char* what;
    std::string bytes;
    bool answered;  // the request still gets its answer
  } cases[] = {
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a wrong version", "\x02" + request.substr(1), false},
      {"a record cut short by a close", request.substr(0, 30), false},
      {"a parameter length that runs past its record",
       fcgi::BeginRequest(1, 1, false) +
           fcgi::Record(fcgi::kParams, 1, std::string("\x0c\x90", 2) + "QUERY_STRING") +
           fcgi::Record(fcgi::kParams, 1, ""),
       false},
      {"a kept parameter of 16 MiB",
       fcgi::BeginRequest(1, 1, false) +
           fcgi::Record(fcgi::kParams, 1, std::string("\x0c\x81\x00\x00\x00", 5) + "QUERY_STRING"),
       false},
      {"a parameter of 16 MiB that is not kept", huge_param + request.substr(16), true},
      {"50,000 tiny parameters", tiny + request.substr(16), true},
  };
  for (const auto& c : cases) {
    FcgiClient bad(server.Address());
    try {
      bad.Send(c.bytes);
    } catch (const std::exception&) {
      // the server may close before it has read everything
    }
    if (c.answered) {
      const FcgiResponse r = bad.ReadResponse(1);
      EXPECT_TRUE(r.ended) << c.what;
      EXPECT_NE(r.out.find("Status: 400"), std::string::npos) << c.what;
    } else if (std::string(c.what) == "a record cut short by a close") {
      bad.Close();
    } else {
      EXPECT_TRUE(bad.WaitClosed()) << c.what;
    }
    // Meanwhile others are served.
    EXPECT_TRUE(FcgiClient(server.Address()).Run(2, {}).ended) << c.what;
  }
  // Half a record held open costs its connection only.
  FcgiClient half(server.Address());
  half.Send(request.substr(0, 20));
  EXPECT_TRUE(FcgiClient(server.Address()).Run(3, {}).ended);
  half.Close();

  EXPECT_TRUE(WaitUntil([&] { return server.DescriptorsButWaitingProcesses() == descriptors; }, 5s))
      << server.DescriptorsButWaitingProcesses() << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(server.Children().empty());
  // Nothing of the 16 MiB parameter was held.
  EXPECT_LT(PeakMemoryKib(server.Pid()) - memory, 4 * 1024);
  EXPECT_EQ(server.Terminate(), 0);
}

// An origin that takes the relay's connection, reads its request and keeps silent until the
// relay goes; `closed` says whether that happened within a second of `aborted`.
struct StalledOrigin {
  std::atomic<bool> aborted{false};
  std::atomic<bool> closed_in_time{false};
  ScriptedPeer peer{[this](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    if (!WaitUntil([this] { return aborted.load(); }, 20s)) return;
    closed_in_time = c.WaitClosed(1000ms);
  }};
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(peer.Port()) + "/f"; }
};

TEST(FcgiServer, AnAbortClosesTheOriginConnectionWithinASecond) {
  FcgiServerProcess server;
  {
    // The web server closes its connection while the relay waits on the origin.
    StalledOrigin origin;
    FcgiClient client(server.Address());
    client.Send(fcgi::Request(1, {{"QUERY_STRING", origin.Url()}}));
    ASSERT_TRUE(WaitUntil([&] { return server.Children().size() == 1; }, 5s));
    Pause(200ms);
    client.Close();
    origin.aborted = true;
    EXPECT_EQ(origin.peer.Finish(), "");
    EXPECT_TRUE(origin.closed_in_time);
  }
  {
    // FCGI_ABORT_REQUEST on a kept connection: the request ends as a client that went away
    // (status 1) and the connection serves the next one.
    StalledOrigin origin;
    FcgiClient client(server.Address());
    client.Send(fcgi::Request(1, {{"QUERY_STRING", origin.Url()}}, true));
    ASSERT_TRUE(WaitUntil([&] { return server.Children().size() == 1; }, 5s));
    Pause(200ms);
    client.Send(fcgi::Record(fcgi::kAbortRequest, 1, ""));
    origin.aborted = true;
    const FcgiResponse r = client.ReadResponse(1, 1000ms);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.app_status, 1u);
    EXPECT_EQ(origin.peer.Finish(), "");
    EXPECT_TRUE(origin.closed_in_time);
    EXPECT_TRUE(client.Run(2, {}, true).ended);
  }
  {
    // In a resume back-off: the file broke off after its first bytes, and the relay waits
    // before it asks for the rest; an abort then ends it, and no second request comes.
    std::atomic<bool> aborted{false};
    ScriptedPeer origin([&](ScriptedPeer& p) {
      PeerConnection c = p.Accept();
      c.ReadHeaderBlock();
      const std::string headers = "Content-Type: a/b\r\nETag: \"v1\"\r\nContent-Length: 100000\r\n";
      c.Send("HTTP/1.1 200 OK\r\n" + headers + "\r\n");
      c.ReadHeaderBlock();
      c.Send("HTTP/1.1 200 OK\r\n" + headers + "\r\n" + std::string(1000, 'a'));
      c.Close();
      if (!WaitUntil([&] { return aborted.load(); }, 20s)) return;
      if (!p.NoConnection(3s)) throw PeerFailure("the relay resumed after it was aborted");
    });
    FcgiClient client(server.Address());
    client.Send(fcgi::Request(
        1, {{"QUERY_STRING", "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f"}}));
    std::string out;
    while (out.size() < 1000) {
      auto record = client.ReadRecord(10s);
      ASSERT_TRUE(record);
      if (record->type == fcgi::kStdout) out += record->content;
    }
    client.Close();
    aborted = true;
    EXPECT_TRUE(WaitUntil([&] { return server.Children().empty(); }, 1000ms));
    EXPECT_EQ(origin.Finish(10s), "");
  }
}

TEST(FcgiServer, RequestsRunApartFromEachOther) {
  // An origin that never answers: its queue takes the relays' connections and nothing more.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 1024), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string stalled = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/f";

  // The build without sanitizers: theirs makes every fork cost tens of milliseconds. Room for
  // more working processes than the stalled requests take: by default the 257th would wait.
  FcgiServerProcess server(FcgiServerProcess::TWay::Listen, {{"TARNWICK_MAX_PROCESSES", "512"}}, "",
                           TARNWICK_PLAIN_BINARY);
  { FcgiClient(server.Address()).Run(1, {}); }
  ASSERT_TRUE(WaitUntil([&] { return server.Children().empty(); }, 5s));
  Pause(200ms);
  const int descriptors = server.DescriptorsButWaitingProcesses();
  constexpr int kInFlight = 256;
  std::vector<std::unique_ptr<FcgiClient>> clients;
  for (int i = 0; i < kInFlight; ++i) {
    clients.push_back(std::make_unique<FcgiClient>(server.Address()));
    clients.back()->Send(fcgi::Request(1, {{"QUERY_STRING", stalled}}));
  }
  ASSERT_TRUE(WaitUntil([&] { return server.Children().size() == kInFlight; }, 60s))
      << server.Children().size() << " request processes";
  // Another request is served at once, beside them.
  const FcgiResponse other = FcgiClient(server.Address()).Run(1, {});
  EXPECT_TRUE(other.ended);
  EXPECT_NE(other.out.find("Status: 400"), std::string::npos);
  // A request process that crashes ends its own connection and nothing else.
  const std::vector<pid_t> children = server.Children();
  ::kill(children[0], SIGABRT);
  int closed = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto& client : clients)
          if (client->Fd() >= 0 && client->WaitClosed(1ms)) {
            ++closed;
            client->Close();
          }
        return closed == 1;
      },
      5s));
  Pause(100ms);
  EXPECT_EQ(server.Children().size(), static_cast<size_t>(kInFlight - 1));
  EXPECT_NE(server.Log().find("signal 6"), std::string::npos) << server.Log();
  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return server.Children().empty(); }, 10s));
  EXPECT_TRUE(
      WaitUntil([&] { return server.DescriptorsButWaitingProcesses() == descriptors; }, 5s));
  // Processes killed with their connections are not kept, and of the rest no more wait than
  // the server keeps.
  EXPECT_LE(server.IdleChildren().size(), 32u);
  ::close(silent);
}

TEST(FcgiServer, SigtermLetsRequestsInFlightFinish) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    Pause(1500ms);
    c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", ""));
    c.ReadHeaderBlock();
    c.Send(Reply("200 OK", "Content-Type: text/plain\r\n", "all of it"));
    c.WaitClosed();
  });
  auto server = std::make_unique<FcgiServerProcess>();
  FcgiClient client(server->Address());
  client.Send(fcgi::Request(
      1, {{"QUERY_STRING", "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f"}}));
  std::vector<pid_t> working;
  ASSERT_TRUE(WaitUntil(
      [&] {
        working = server->Children();
        return working.size() == 1;
      },
      5s));
  ::kill(server->Pid(), SIGTERM);
  // It stops accepting at once: the socket it bound is gone.
  EXPECT_TRUE(WaitUntil([&] { return ::access(server->Address().c_str(), F_OK) != 0; }, 1s));
  const FcgiResponse r = client.ReadResponse(1);
  EXPECT_TRUE(r.ended);
  EXPECT_NE(r.out.find("\r\n\r\nall of it"), std::string::npos) << r.out;
  EXPECT_EQ(server->Terminate(), 0);
  // Its request process ended with it.
  EXPECT_NE(::kill(working[0], 0), 0) << working[0];
  EXPECT_EQ(origin.Finish(), "");
}

// The status line of a response's header block ("Status: 403 Forbidden" gives 403), or 0.
int StatusOf(const FcgiResponse& r) {
  const size_t at = r.out.find("Status: ");
  return at == std::string::npos ? 0 : std::atoi(r.out.c_str() + at + 8);
}

// SIGHUP never ends the server. With --settings it reads the file again: the file's values take
// the place of the environment's, a request's parameters override both, processes that waited
// with the old values serve no request after it, and a file that cannot be read keeps the old
// values with one line.
TEST(FcgiServer, SighupReadsTheSettingsFileAgainAndServesOn) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/f";
  {
    FcgiServerProcess server;
    ::kill(server.Pid(), SIGHUP);
    EXPECT_TRUE(WaitUntil(
        [&] { return server.Log().find("no settings file to read again") != std::string::npos; },
        5s))
        << server.Log();
    EXPECT_EQ(::access(server.Address().c_str(), F_OK), 0);
    EXPECT_EQ(StatusOf(FcgiClient(server.Address()).Run(1, {{"QUERY_STRING", refused}})), 502);
    EXPECT_EQ(server.Terminate(), 0);
  }
  TempDir dir;
  const std::string settings = dir.Write("settings", "TARNWICK_TARGETS=public\n");
  FcgiServerProcess server(FcgiServerProcess::TWay::Listen, {{"TARNWICK_TARGETS", "any"}}, "",
                           TARNWICK_BINARY, {"--settings", settings});
  const auto status = [&](const Params& extra) {
    Params params = extra;
    params["QUERY_STRING"] = refused;
    return StatusOf(FcgiClient(server.Address()).Run(1, params));
  };
  EXPECT_EQ(status({}), 403);
  EXPECT_EQ(status({{"TARNWICK_TARGETS", "any"}}), 502);
  ASSERT_FALSE(server.IdleChildren().empty());

  dir.Write("settings", "TARNWICK_TARGETS=any\nTARNWICK_TIMEOUT=soon\n");
  ::kill(server.Pid(), SIGHUP);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return server.Log().find("tarnwick: " + settings + " line 2: TARNWICK_TIMEOUT=\"soon\"") !=
               std::string::npos;
      },
      5s))
      << server.Log();
  EXPECT_EQ(status({}), 502);
  EXPECT_EQ(status({{"TARNWICK_TARGETS", "public"}}), 403);

  ::unlink(settings.c_str());
  ::kill(server.Pid(), SIGHUP);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return server.Log().find("tarnwick: settings file \"" + settings +
                                 "\" cannot be read: No such file or directory") !=
               std::string::npos;
      },
      5s))
      << server.Log();
  EXPECT_EQ(status({}), 502);
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_NE(::access(server.Address().c_str(), F_OK), 0);
}

// A settings file that cannot be read when the server starts stops it before it listens.
TEST(FcgiServer, AnUnreadableSettingsFileStopsTheStart) {
  TempDir dir;
  const ShellResult r =
      RunShell(std::string(TARNWICK_BINARY) + " --settings " + dir.File("missing") +
                   " --listen unix:" + dir.File("s") + " 2>&1 </dev/null",
               10s);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.output, "tarnwick: settings file \"" + dir.File("missing") +
                          "\" cannot be read: No such file or directory\n");
  EXPECT_NE(::access(dir.File("s").c_str(), F_OK), 0);
}

TEST(FcgiServer, EveryWayInAndTheCommandLine) {
  // spawn-fcgi: descriptor 0 as a real starter hands it over.
  for (auto way : {FcgiServerProcess::TWay::Listen, FcgiServerProcess::TWay::Descriptor0,
                   FcgiServerProcess::TWay::Systemd, FcgiServerProcess::TWay::SpawnFcgi}) {
    FcgiServerProcess server(way);
    const FcgiResponse r = FcgiClient(server.Address()).Run(1, {});
    EXPECT_TRUE(r.ended);
    EXPECT_NE(r.out.find("Status: 400"), std::string::npos);
    EXPECT_EQ(server.Terminate(), 0);
  }
  {
    const int port = FreePort();
    FcgiServerProcess tcp(FcgiServerProcess::TWay::Listen, {}, "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(FcgiClient(tcp.Address()).Run(1, {}).ended);
    // The address is taken now: a second server says so and stops.
    const ShellResult taken = RunShell(
        std::string(TARNWICK_BINARY) + " --listen 127.0.0.1:" + std::to_string(port) + " 2>&1",
        10s);
    EXPECT_EQ(taken.exit_code, 2);
    EXPECT_EQ(taken.output,
              "tarnwick: 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
  }
  const std::string program = TARNWICK_BINARY;
  const struct {
    std::string arguments;
    int exit_code;
    std::string output;  // the start of it
  } cases[] = {
      {"--version", 0, "tarnwick " TARNWICK_VERSION "\n"},
      {"--help", 0, "Usage: tarnwick [--settings FILE] [--listen ADDRESS] [--pid-file FILE]\n"},
      {"--bogus", 2, "tarnwick: unknown option '--bogus' (see tarnwick --help)\n"},
      {"--listen", 2, "tarnwick: --listen needs an address"},
      {"--settings", 2, "tarnwick: --settings needs a file\n"},
      {"--listen 192.0.2.1:9000", 2, "tarnwick: 192.0.2.1:9000: Cannot assign requested address\n"},
      {"--listen unix:/nonexistent/dir/s", 2,
       "tarnwick: unix:/nonexistent/dir/s: folder /nonexistent/dir: No such file or directory\n"},
      {"--listen localhost:9000", 2, "tarnwick: localhost:9000: not unix:PATH"},
      // Not a port that wraps round to another (99999 listened on 34463, 0 on any free port).
      {"--listen 127.0.0.1:99999", 2, "tarnwick: 127.0.0.1:99999: the port is not 1 to 65535\n"},
      {"--listen [::1]:0", 2, "tarnwick: [::1]:0: the port is not 1 to 65535\n"},
      // What an upgrade hands the new server must be what it says.
      {"--listen-fd 0", 2, "tarnwick: --listen-fd 0: not a listening socket\n"},
      {"--listen-fd 3x", 2, "tarnwick: --listen-fd 3x: not a listening socket\n"},
      {"--ready-fd 1", 2, "tarnwick: --ready-fd is for --listen-fd\n"},
      {"--pid-file", 2, "tarnwick: --pid-file needs a file\n"},
      {"--pid-file /tmp/tarnwick-test.pid", 2, "tarnwick: --pid-file is for the FastCGI server\n"},
  };
  for (const auto& c : cases) {
    const ShellResult r = RunShell(program + " " + c.arguments + " 2>&1 </dev/null", 10s);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.arguments;
    EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << c.arguments;
    if (c.exit_code == 2) {
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.arguments;
    }
  }
  // Under a web server's CGI, arguments are the words of a query, never options.
  const ShellResult cgi =
      RunShell("GATEWAY_INTERFACE=CGI/1.1 " + program + " --bogus 2>/dev/null </dev/null", 10s);
  EXPECT_EQ(cgi.exit_code, 0);
  EXPECT_EQ(cgi.output.rfind("Status: 400", 0), 0u) << cgi.output;
}

}  // namespace
