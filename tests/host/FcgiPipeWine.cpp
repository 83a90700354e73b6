// The server on a Windows web server's named pipe, under Wine, driven by the tests' host program
// as IIS and mod_fcgid drive it (PipeHost): the values it announces, requests on kept and closed
// connections, aborts by record and by close wherever the request waits (the origin connection
// ends with it), the shutdown event, malformed records and a request process that dies; each
// time the server serves the next request. The CGI program's own cases run through the same host
// as WinePipe.* (host/FcgiPipeCgi.cpp).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FcgiClient.h"
#include "PipeHost.h"
#include "ScriptedPeer.h"
#include "TestUtil.h"

namespace {

using namespace testing_support;

std::map<std::string, std::string> Params(const std::string& url) {
  return {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", url}};
}

std::string TextHead(const std::string& text) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n";
}

// An origin's answers to the relay's HEAD and GET of a small text on one connection.
void ServeText(PeerConnection& c, const std::string& text) {
  c.ReadHeaderBlock();
  c.Send(TextHead(text));
  c.ReadHeaderBlock();
  c.Send(TextHead(text) + text);
}

void ExpectText(const FcgiResponse& r, const std::string& text) {
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.app_status, 0u);
  EXPECT_TRUE(r.out_closed);
  EXPECT_EQ(SplitResponse(r.out).second, text);
  EXPECT_EQ(r.err, "");
}

TEST(FcgiPipe, ServesRequestAfterRequestOnKeptAndClosedConnections) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    for (int i = 0; i < 3; ++i) {
      PeerConnection c = p.Accept(20s);
      ServeText(c, "file " + std::to_string(i) + "\n");
    }
  });
  const std::string url = "http://" + origin.Address() + "/f";
  PipeHost host(std::map<std::string, std::string>{{"TARNWICK_PAGES", "ja"}});
  host.Send(fcgi::Record(fcgi::kGetValues, 0,
                         fcgi::NameValue("FCGI_MPXS_CONNS", "") +
                             fcgi::NameValue("FCGI_MAX_CONNS", "") +
                             fcgi::NameValue("FCGI_MAX_REQS", "")));
  const std::optional<FcgiRecord> values = host.ReadRecord();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->type, fcgi::kGetValuesResult);
  EXPECT_EQ(values->content, fcgi::NameValue("FCGI_MPXS_CONNS", "0") +
                                 fcgi::NameValue("FCGI_MAX_CONNS", "1") +
                                 fcgi::NameValue("FCGI_MAX_REQS", "1"));
  // Kept, then not: the server closes the connection after the second.
  host.Send(fcgi::Request(1, Params(url), true));
  ExpectText(host.ReadResponse(1), "file 0\n");
  host.Send(fcgi::Request(2, Params(url), false));
  ExpectText(host.ReadResponse(2), "file 1\n");
  EXPECT_TRUE(host.WaitClosed());
  // mod_fcgid's way: a connection per request.
  host.Send(fcgi::Request(1, Params(url), false));
  ExpectText(host.ReadResponse(1), "file 2\n");
  EXPECT_TRUE(host.WaitClosed());
  // A failure's log line comes as FCGI_STDERR, its page as FCGI_STDOUT, in the language a
  // parameter chooses over the process environment's.
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/f";
  std::map<std::string, std::string> english = Params(refused);
  english["TARNWICK_PAGES"] = "en";
  host.Send(fcgi::Request(1, english, false));
  const FcgiResponse failed = host.ReadResponse(1);
  EXPECT_TRUE(failed.ended);
  EXPECT_TRUE(failed.out.starts_with(
      "Status: 502 Bad Gateway\r\nContent-Type: text/plain; charset=UTF-8\r\n"))
      << failed.out;
  EXPECT_TRUE(failed.err.starts_with("tarnwick: " + refused + ": ")) << failed.err;
  EXPECT_EQ(origin.Finish(), "");
  host.Shutdown();
  EXPECT_EQ(host.WaitExit(), 0u);
}

// The request processes of this build's program under Wine (their Linux processes), newest last.
std::vector<pid_t> RequestProcesses() {
  std::vector<std::pair<unsigned long long, pid_t>> found;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream cmdline("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // Wine names a Windows process by its command line, the program's path first.
    const std::string program = text.substr(0, text.find('\0'));
    std::string windows = TARNWICK_WINDOWS_EXE;
    for (char& c : windows)
      if (c == '/') c = '\\';
    if (program.find(windows) == std::string::npos && program != TARNWICK_WINDOWS_EXE) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The start time is the 22nd field; the name (2nd) ends with the last ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) fields >> field;
    unsigned long long start = 0;
    fields >> start;
    found.emplace_back(start, pid);
  }
  ::closedir(proc);
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (const auto& [start, pid] : found) pids.push_back(pid);
  return pids;
}

TEST(FcgiPipe, AnAbortOrAClosedPipeEndsTheRequestAndItsOriginConnection) {
  std::atomic<int> waiting{0};
  std::atomic<int> origin_closed{0};
  ScriptedPeer origin([&](ScriptedPeer& p) {
    // Two requests that wait for the origin's answer, until their connection is closed.
    for (int i = 0; i < 2; ++i) {
      PeerConnection c = p.Accept(20s);
      c.ReadHeaderBlock();
      ++waiting;
      if (c.WaitClosed(20s)) ++origin_closed;
    }
    PeerConnection c = p.Accept(20s);
    ServeText(c, "after\n");
  });
  const std::string url = "http://" + origin.Address() + "/f";
  PipeHost host;
  host.Send(fcgi::Request(1, Params(url), true));
  ASSERT_TRUE(WaitUntil([&] { return waiting == 1; }, 20s));
  host.Send(fcgi::Record(fcgi::kAbortRequest, 1, ""));
  const FcgiResponse aborted = host.ReadResponse(1, 20s);
  EXPECT_TRUE(aborted.ended);
  EXPECT_EQ(aborted.app_status, 1u);
  EXPECT_TRUE(WaitUntil([&] { return origin_closed == 1; }, 20s));
  // The connection was kept: the next request on it waits as well, and the host closes the pipe.
  host.Send(fcgi::Request(2, Params(url), true));
  ASSERT_TRUE(WaitUntil([&] { return waiting == 2; }, 20s));
  host.Close();
  EXPECT_TRUE(WaitUntil([&] { return origin_closed == 2; }, 20s));
  host.Send(fcgi::Request(3, Params(url), false));
  ExpectText(host.ReadResponse(3), "after\n");
  EXPECT_EQ(origin.Finish(), "");
}

TEST(FcgiPipe, TheShutdownEventEndsTheServerOnceItsRequestIsDone) {
  std::atomic<bool> asked{false};
  std::atomic<bool> answer{false};
  ScriptedPeer origin([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept(20s);
    c.ReadHeaderBlock();
    c.Send(TextHead("late\n"));
    c.ReadHeaderBlock();
    asked = true;
    if (!WaitUntil([&] { return answer.load(); }, 20s)) throw PeerFailure("no shutdown");
    c.Send(TextHead("late\n") + "late\n");
  });
  PipeHost host;
  host.Send(fcgi::Request(1, Params("http://" + origin.Address() + "/f"), true));
  ASSERT_TRUE(WaitUntil([&] { return asked.load(); }, 20s));
  host.Shutdown();
  answer = true;
  ExpectText(host.ReadResponse(1), "late\n");
  EXPECT_EQ(host.WaitExit(), 0u);
  EXPECT_EQ(origin.Finish(), "");
  // Idle, with a kept connection open: at once.
  PipeHost idle;
  idle.Send(fcgi::Record(fcgi::kGetValues, 0, fcgi::NameValue("FCGI_MAX_REQS", "")));
  ASSERT_TRUE(idle.ReadRecord());
  idle.Shutdown();
  EXPECT_EQ(idle.WaitExit(), 0u);
}

TEST(FcgiPipe, MalformedRecordsEndTheirConnectionOnly) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection c = p.Accept(30s);
    ServeText(c, "still here\n");
  });
  const std::string bad[] = {
      // Another version.
      std::string("\x02\x01\x00\x01\x00\x08\x00\x00", 8) + fcgi::BeginRequest(1, 1, true).substr(8),
      // A begin-request body of five bytes.
      fcgi::Record(fcgi::kBeginRequest, 1, std::string(5, '\0')),
      // Parameters that end inside a pair.
      fcgi::BeginRequest(1, 1, true) + fcgi::Record(fcgi::kParams, 1, "\x0c\x05QUERY_STRING") +
          fcgi::Record(fcgi::kParams, 1, ""),
  };
  PipeHost host;
  for (const std::string& bytes : bad) {
    SCOPED_TRACE(bytes.size());
    host.Send(bytes);
    EXPECT_TRUE(host.WaitClosed());
  }
  host.Send(fcgi::Request(1, Params("http://" + origin.Address() + "/f"), false));
  ExpectText(host.ReadResponse(1), "still here\n");
  EXPECT_EQ(origin.Finish(), "");
}

TEST(FcgiPipe, ARequestProcessThatDiesTakesOnlyItsRequest) {
  std::atomic<bool> waiting{false};
  ScriptedPeer origin([&](ScriptedPeer& p) {
    {
      PeerConnection c = p.Accept(20s);
      c.ReadHeaderBlock();
      waiting = true;
      c.WaitClosed(20s);
    }
    PeerConnection c = p.Accept(20s);
    ServeText(c, "next\n");
  });
  const std::string url = "http://" + origin.Address() + "/f";
  PipeHost host;
  host.Send(fcgi::Request(1, Params(url), true));
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }, 20s));
  const std::vector<pid_t> processes = RequestProcesses();
  ASSERT_EQ(processes.size(), 2u);  // the server and its request's process
  ::kill(processes.back(), SIGKILL);
  // It ended without its response: the connection is closed, as after a record cut short.
  EXPECT_TRUE(host.WaitClosed(20s));
  host.Send(fcgi::Request(2, Params(url), false));
  ExpectText(host.ReadResponse(2), "next\n");
  EXPECT_EQ(origin.Finish(), "");
}

}  // namespace
