// The FastCGI server behind real web servers from Debian, each configured by the package's
// example for it as it is (only paths and the program's place replaced): nginx (upstream and
// locations, to the socket the server binds with --listen, or that spawn-fcgi makes as its
// example says), lighttpd (which starts it itself) and Apache (mod_proxy_fcgi, and mod_fcgid,
// which starts it itself), with nginx and vsftpd as origins. What a client gets is what it gets
// from the CGI program under lighttpd, in the same test; a failed relay's log line reaches the
// web server's error log.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "CgiHost.h"
#include "FcgiClient.h"
#include "NotifySocket.h"
#include "RealServers.h"
#include "ScriptedPeer.h"
#include "Shell.h"
#include "TestUtil.h"
#include "Tripwire.h"
#include "WebServers.h"
#include "relay/Pages.h"

namespace {

using namespace testing_support;
constexpr uint64_t kMiB = 1024 * 1024;

class FcgiBehindWebServers : public ::testing::Test {
 protected:
  void SetUp() override {
    big_ = WritePatternFile(root_.File("pub/big.bin"), 8 * kMiB + 5, 3);
    small_ = root_.Write("pub/small.txt", PatternBytes(1024, 4));
    origin_ = std::make_unique<NginxOrigin>(root_.Path());
    ftp_ = std::make_unique<VsftpdServer>(root_.Path());
  }

  // A client's view through `url` matches the CGI program's for the same address, and the body
  // is `file` byte for byte.
  // Apache's mod_proxy_fcgi sends every body chunked, dropping the length line.
  void ExpectSameAsCgi(const std::string& url, const std::string& address, const std::string& file,
                       bool framed_by_length = true) {
    const CurlResponse fcgi = CurlGet(url, client_, "fcgi");
    const CurlResponse cgi = CurlGet(cgi_.Url(address), client_, "cgi");
    EXPECT_EQ(fcgi.curl_exit, 0) << address;
    EXPECT_EQ(fcgi.status, 200) << address;
    EXPECT_EQ(fcgi.status, cgi.status) << address;
    for (const char* name : {"Content-Type", "Content-Length", "Content-Disposition"}) {
      if (framed_by_length || std::string(name) != "Content-Length") {
        EXPECT_EQ(fcgi.Header(name), cgi.Header(name)) << address << ": " << name;
      }
    }
    EXPECT_EQ(DigestOf(fcgi.body_file), DigestOf(file)) << address;
    EXPECT_EQ(DigestOf(cgi.body_file), DigestOf(file)) << address;
  }

  // A relay of an address where nobody listens fails with one log line, which reaches the web
  // server's error log.
  void ExpectFailureLogged(const WebServer& front) {
    const std::string address = "http://127.0.0.1:" + std::to_string(FreePort()) + "/gone";
    const CurlResponse r = CurlGet(front.RelayUrl(address), client_, "failed");
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(WaitUntil(
        [&] {
          return front.ErrorLog().find("tarnwick: " + address + ": connect: ") != std::string::npos;
        },
        5s))
        << front.Name() << ":\n"
        << front.ErrorLog();
  }

  // The example's status location answers this machine with the server's status, and any other
  // client (here 127.0.0.2) with the web server's 403.
  void ExpectStatusForThisMachineOnly(const WebServer& front, const std::string& location) {
    const CurlResponse here = CurlGet(front.RelayUrl("json", location), client_, "status");
    EXPECT_EQ(here.status, 200) << front.Name();
    EXPECT_EQ(here.Header("Content-Type"), "application/json") << front.Name();
    EXPECT_TRUE(ReadFile(here.body_file).starts_with("{\"version\":\"" TARNWICK_VERSION "\","))
        << front.Name() << ": " << ReadFile(here.body_file);
    const CurlResponse other = CurlGet(front.RelayUrl("json", location), client_, "status", 60s,
                                       {"--interface", "127.0.0.2"});
    EXPECT_EQ(other.status, 403) << front.Name();
  }

  TempDir root_;
  TempDir client_;
  std::string big_, small_;
  std::unique_ptr<NginxOrigin> origin_;
  std::unique_ptr<VsftpdServer> ftp_;
  CgiHost cgi_;
};

TEST_F(FcgiBehindWebServers, NginxWithTwoLocationsOntoOneRelay) {
  FcgiServerProcess server;
  const auto front = NginxResident(server.Address());
  for (const auto& [address, file] : {std::pair{origin_->Url("/pub/big.bin"), big_},
                                      std::pair{origin_->Url("/pub/small.txt"), small_},
                                      std::pair{std::string("ftp://127.0.0.1/pub/big.bin"), big_}})
    ExpectSameAsCgi(front->RelayUrl(address), address, file);

  // The location with `fastcgi_param TARNWICK_TARGETS public;` refuses a loopback target; the
  // other location, on the same relay, still reaches it.
  const std::string address = origin_->Url("/pub/small.txt");
  const CurlResponse refused =
      CurlGet(front->RelayUrl(address, "/public/tarnwick"), client_, "public");
  EXPECT_EQ(refused.status, 403);
  const CurlResponse allowed = CurlGet(front->RelayUrl(address), client_, "relay");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(DigestOf(allowed.body_file), DigestOf(small_));
  // The relay's error-log line reaches nginx's error log through FCGI_STDERR.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = front->ErrorLog();
        return log.find("FastCGI sent in stderr") != std::string::npos &&
               log.find("TARNWICK_TARGETS=public") != std::string::npos;
      },
      5s))
      << front->ErrorLog();
  ExpectFailureLogged(*front);
}

// spawn-fcgi.sh as the package has it, its folders moved: the socket it makes belongs to the web
// server's user, so nginx's workers (www-data) reach the server through it.
TEST_F(FcgiBehindWebServers, SpawnFcgiExampleServesNginxWorkers) {
  RequireProgram("spawn-fcgi");
  TempDir run;
  const std::string script = run.Write(
      "spawn-fcgi.sh",
      Substituted(ExampleText("spawn-fcgi.sh"),
                  {{"/run/tarnwick", run.File("tarnwick")}, {kInstalledProgram, TARNWICK_BINARY}}));
  const ShellResult started = RunShell("sh " + ShellQuote(script) + " 2>&1", 30s);
  ASSERT_EQ(started.exit_code, 0) << started.output;
  const size_t pid_at = started.output.find("PID: ");
  ASSERT_NE(pid_at, std::string::npos) << started.output;
  const pid_t pid = std::atoi(started.output.c_str() + pid_at + 5);
  ASSERT_GT(pid, 0);
  {
    const auto front = NginxResident(run.File("tarnwick/tarnwick.sock"));
    ExpectSameAsCgi(front->RelayUrl(origin_->Url("/pub/small.txt")), origin_->Url("/pub/small.txt"),
                    small_);
    ExpectFailureLogged(*front);
  }
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, 30s));
}

// The systemd units as the build makes them: the service's ExecStart line runs as written (the
// program's and the settings file's places replaced; the file is the package's) on the socket
// that tarnwick.socket describes, handed over as systemd hands it (systemd-socket-activate), with
// its group and mode; nginx's workers reach it, and the server tells the NOTIFY_SOCKET that it is
// ready. Its ExecReload line, run as written, has the server read the settings file again.
TEST_F(FcgiBehindWebServers, SystemdUnitsAsWritten) {
  RequireProgram("systemd-socket-activate");
  const std::string units = std::string(TARNWICK_TEST_BUILD_DIR) + "/packaging/";
  const std::string service = ReadFile(units + "tarnwick.service");
  const std::string socket_unit =
      ReadFile(std::string(TARNWICK_SOURCE_DIR) + "/packaging/systemd/tarnwick.socket");
  const auto value = [](const std::string& unit, const std::string& key) {
    const size_t at = unit.find("\n" + key + "=");
    if (at == std::string::npos) throw std::runtime_error("no " + key + "=");
    const size_t start = at + key.size() + 2;
    return unit.substr(start, unit.find('\n', start) - start);
  };
  EXPECT_EQ(value(socket_unit, "ListenStream"), kResidentSocket);
  TempDir run;
  const std::string packaged_settings =
      ReadFile(std::string(TARNWICK_SOURCE_DIR) + "/packaging/etc/settings");
  const std::string settings = run.Write("settings", packaged_settings);
  const std::string exec_start = value(service, "ExecStart");
  const std::string installed_settings = exec_start.substr(exec_start.find("--settings ") + 11);
  const std::string socket = run.File("tarnwick/tarnwick.sock");
  std::filesystem::create_directories(run.File("tarnwick"));
  ::chmod(run.File("tarnwick").c_str(), std::stoi(value(socket_unit, "DirectoryMode"), nullptr, 8));
  // Type=notify with NotifyAccess=all: the server tells systemd that it serves, as the main
  // process (an upgrade's new server does the same).
  EXPECT_EQ(value(service, "Type"), "notify");
  EXPECT_EQ(value(service, "NotifyAccess"), "all");
  NotifySocket notify(run.File("notify"));
  std::vector<std::string> argv = {"systemd-socket-activate",        "-l", socket, "-E",
                                   "NOTIFY_SOCKET=" + notify.Path(), "--"};
  std::istringstream words(Substituted(
      exec_start, {{kInstalledProgram, TARNWICK_BINARY}, {installed_settings, settings}}));
  for (std::string word; words >> word;) argv.push_back(word);
  Process server(argv, run.File("server.log"));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socket); }, 10s))
      << ReadFile(run.File("server.log"));
  const ShellResult owner =
      RunShell("chown " + value(socket_unit, "SocketUser") + ":" +
                   value(socket_unit, "SocketGroup") + " " + ShellQuote(socket) + " && chmod " +
                   value(socket_unit, "SocketMode") + " " + ShellQuote(socket) + " 2>&1",
               10s);
  ASSERT_EQ(owner.exit_code, 0) << owner.output;
  const auto front = NginxResident(socket);
  ExpectSameAsCgi(front->RelayUrl(origin_->Url("/pub/big.bin")), origin_->Url("/pub/big.bin"),
                  big_);
  ExpectFailureLogged(*front);
  // Started at the first connection, as systemd starts it.
  EXPECT_EQ(notify.Receive(30s), "MAINPID=" + std::to_string(server.Pid()) + "\nREADY=1\n")
      << ReadFile(run.File("server.log"));

  // A setting uncommented in the file, then `systemctl reload tarnwick`: the next request has it.
  run.Write("settings",
            Substituted(packaged_settings, {{"#TARNWICK_TARGETS=any", "TARNWICK_TARGETS=public"}}));
  const ShellResult reload = RunShell(
      Substituted(value(service, "ExecReload"), {{"$MAINPID", std::to_string(server.Pid())}}) +
          " 2>&1",
      10s);
  ASSERT_EQ(reload.exit_code, 0) << reload.output;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CurlGet(front->RelayUrl(origin_->Url("/pub/small.txt")), client_, "reloaded")
                   .status == 403;
      },
      10s));
  EXPECT_TRUE(server.Running());
}

// TARNWICK_ACCESS_LOG in the server's environment, requests through nginx at once: one whole line
// each, with the client nginx names, the status and body bytes the client got, and the failure.
TEST_F(FcgiBehindWebServers, NginxRequestsEachLeaveOneAccessLogLine) {
  TempDir logs;
  const std::string log = logs.File("access.log");
  FcgiServerProcess server(FcgiServerProcess::TWay::Listen, {{"TARNWICK_ACCESS_LOG", log}});
  const auto front = NginxResident(server.Address());
  const std::string big = origin_->Url("/pub/big.bin");
  const std::string small = origin_->Url("/pub/small.txt");
  const std::string with_user = "http://user:secret@" + small.substr(7);
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/gone";
  const struct {
    std::string address;
    std::vector<std::string> options;
    std::string fields;  // BYTES: the body curl got
  } cases[] = {
      {big, {}, "GET " + big + " 200 8388613 0 -"},
      {big, {}, "GET " + big + " 200 8388613 0 -"},
      {small, {"-H", "Range: bytes=0-99"}, "GET " + small + " 206 100 0 -"},
      {with_user, {}, "GET http://***@" + small.substr(7) + " 200 1024 0 -"},
      {small, {"-I"}, "HEAD " + small + " 200 0 0 -"},
      {refused, {}, "GET " + refused + " 502 BYTES 0 connect"},
  };
  std::vector<std::thread> clients;
  std::vector<CurlResponse> responses(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    clients.emplace_back([&, i] {
      responses[i] = CurlGet(front->RelayUrl(cases[i].address), client_, "c" + std::to_string(i),
                             60s, cases[i].options);
    });
  for (std::thread& client : clients) client.join();
  std::multiset<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string fields = "127.0.0.1 " + cases[i].fields;
    if (const size_t at = fields.find("BYTES"); at != std::string::npos)
      fields.replace(at, 5, std::to_string(std::filesystem::file_size(responses[i].body_file)));
    expected.insert(fields);
  }
  std::multiset<std::string> got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        got.clear();
        std::istringstream lines(ReadFile(log));
        for (std::string line; std::getline(lines, line);) {
          // The time, then the fields, with the milliseconds taken out.
          std::istringstream words(line);
          std::vector<std::string> w;
          for (std::string word; words >> word;) w.push_back(word);
          if (w.size() != 9 || w[0].size() != 24 || w[0].back() != 'Z') {
            got.insert("malformed: " + line);
            continue;
          }
          got.insert(w[1] + " " + w[2] + " " + w[3] + " " + w[4] + " " + w[5] + " " + w[7] + " " +
                     w[8]);
        }
        return got.size() >= expected.size();
      },
      10s))
      << ReadFile(log) << server.Log() << front->ErrorLog();
  for (const CurlResponse& r : responses) EXPECT_EQ(r.curl_exit, 0) << r.headers;
  EXPECT_EQ(got, expected);
}

// The status page through nginx's location as the example has it, after a known sequence of
// requests, each one's access-log line waited for (a request process counts what became of its
// request before it writes the line): the counts in JSON (read by Python's json), in OpenMetrics
// (read by Debian's prometheus_client, which refuses a text that breaks the format) and in text.
TEST_F(FcgiBehindWebServers, StatusPageCountsWhatTheServerDid) {
  TempDir logs;
  const std::string access = logs.File("access.log");
  FcgiServerProcess server(FcgiServerProcess::TWay::Listen, {{"TARNWICK_ACCESS_LOG", access}});
  const auto front = NginxResident(server.Address());
  size_t lines = 0;
  uint64_t relayed = 0;
  const auto get = [&](const std::string& url, int status,
                       const std::vector<std::string>& options = {}) {
    const CurlResponse r = CurlGet(url, client_, "r" + std::to_string(lines), 60s, options);
    EXPECT_EQ(r.status, status) << url;
    ++lines;
    EXPECT_TRUE(WaitUntil(
        [&] { return std::filesystem::exists(access) && Lines(ReadFile(access)).size() >= lines; },
        10s))
        << url;
    return r;
  };
  const auto relay = [&](const std::string& url, int status,
                         const std::vector<std::string>& options = {}) {
    relayed += std::filesystem::file_size(get(url, status, options).body_file);
  };
  const std::string status_page = "/tarnwick-status";
  relay(front->RelayUrl(origin_->Url("/pub/big.bin")), 200);
  relay(front->RelayUrl(origin_->Url("/pub/big.bin")), 200);
  relay(front->RelayUrl(origin_->Url("/pub/small.txt")), 206, {"-H", "Range: bytes=0-99"});
  relay(front->RelayUrl("http://127.0.0.1:" + std::to_string(FreePort()) + "/gone"), 502);
  relay(front->RelayUrl(origin_->Url("/pub/small.txt"), "/public/tarnwick"), 403);

  const CurlResponse json = get(front->RelayUrl("json", status_page), 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  const ShellResult read = RunShell(
      "/usr/bin/python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print("
      "s[\"requests_accepted\"], s[\"requests_working\"], s[\"answers\"], s[\"bytes_relayed\"], "
      "s[\"refused_targets\"], s[\"signature_refusals\"], s[\"resumed_downloads\"], "
      "s[\"process_cap_reached\"], s[\"requests_waiting\"], s[\"queue_timeouts\"], "
      "s[\"client_refusals\"], s[\"processes\"] >= 1, s[\"most_working\"] >= 1, "
      "s[\"processes_waiting\"] >= 0, s[\"seconds_up\"] >= 0, "
      "s[\"start_time\"].endswith(\"Z\"))' " +
          ShellQuote(json.body_file) + " 2>&1",
      30s);
  // The status request itself is accepted and working; its own answer is not counted yet.
  EXPECT_EQ(read.output, "6 1 {'200': 2, '206': 1, '403': 1, '502': 1} " + std::to_string(relayed) +
                             " 1 0 0 0 0 0 0 True True True True True\n")
      << ReadFile(json.body_file);

  const CurlResponse metrics = get(front->RelayUrl("openmetrics", status_page), 200);
  EXPECT_EQ(metrics.Header("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  const ShellResult parsed = RunShell(
      "/usr/bin/python3 -c 'import sys\n"
      "from prometheus_client.openmetrics.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "  for s in family.samples:\n"
      "    if family.type == \"counter\" or s.name == \"tarnwick_requests_working\":\n"
      "      print(s.name, s.labels.get(\"code\", \"\"), int(s.value))' " +
          ShellQuote(metrics.body_file) + " 2>&1",
      30s);
  EXPECT_EQ(parsed.output,
            "tarnwick_requests_accepted_total  7\n"
            "tarnwick_requests_working  1\n"
            "tarnwick_process_cap_reached_total  0\n"
            "tarnwick_queue_timeouts_total  0\n"
            "tarnwick_client_refusals_total  0\n"
            "tarnwick_relayed_bytes_total  " +
                std::to_string(relayed) +
                "\n"
                "tarnwick_resumed_downloads_total  0\n"
                "tarnwick_refused_targets_total  1\n"
                "tarnwick_signature_refusals_total  0\n"
                "tarnwick_answers_total 200 3\n"
                "tarnwick_answers_total 206 1\n"
                "tarnwick_answers_total 403 1\n"
                "tarnwick_answers_total 502 1\n")
      << ReadFile(metrics.body_file);

  const std::string text = ReadFile(get(front->RelayUrl("", status_page), 200).body_file);
  EXPECT_TRUE(text.starts_with("version: " TARNWICK_VERSION "\nstart time: ")) << text;
  for (const char* line : {"\nrequests accepted: 8\n", "\nanswers 200: 4\n", "\nanswers 502: 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  ExpectStatusForThisMachineOnly(*front, status_page);
}

TEST_F(FcgiBehindWebServers, StallsAndTricklesDelayNoOtherRequest) {
  FcgiServerProcess server;
  const auto front = NginxResident(server.Address());
  // One origin never answers, another sends its file a kilobyte at a time.
  std::atomic<bool> done{false};
  ScriptedPeer stalled([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    WaitUntil([&] { return done.load(); }, 60s);
  });
  const std::string trickled = PatternBytes(64 * 1024, 7);
  ScriptedPeer trickle([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: " +
                             std::to_string(trickled.size()) + "\r\n\r\n";
    c.Send(head);
    c.ReadHeaderBlock();
    c.Send(head);
    for (size_t at = 0; at < trickled.size(); at += 1024) {
      c.Send(trickled.substr(at, 1024));
      Pause(20ms);
    }
    c.WaitClosed();
  });
  std::thread slow_clients([&] {
    CurlGet(front->RelayUrl("http://127.0.0.1:" + std::to_string(stalled.Port()) + "/s"), client_,
            "stalled", 3s);
  });
  CurlResponse trickled_response;
  std::thread trickle_client([&] {
    trickled_response =
        CurlGet(front->RelayUrl("http://127.0.0.1:" + std::to_string(trickle.Port()) + "/t"),
                client_, "trickle");
  });
  // Meanwhile whole files go through at full speed, one after another.
  for (int i = 0; i < 3; ++i)
    ExpectSameAsCgi(front->RelayUrl(origin_->Url("/pub/big.bin")), origin_->Url("/pub/big.bin"),
                    big_);
  trickle_client.join();
  EXPECT_EQ(trickled_response.status, 200);
  EXPECT_EQ(ReadFile(trickled_response.body_file), trickled);
  slow_clients.join();
  done = true;
  EXPECT_EQ(stalled.Finish(), "");
  EXPECT_EQ(trickle.Finish(), "");
  // The stalled request ended with its client (curl gave up after 3 s): nothing is left.
  EXPECT_TRUE(WaitUntil([&] { return server.Children().empty(); }, 5s));
}

// The server's bounds, from its environment, behind nginx as the example sets it up: with its
// one request process working, a request from another client waits TARNWICK_QUEUE_TIME and gets
// the 503 page; one more from the client that holds it gets the 429 page at once, and nothing is
// fetched for either. Once the process is free, the next request runs.
TEST_F(FcgiBehindWebServers, BeyondItsBoundsARequestGets503Or429) {
  FcgiServerProcess server(FcgiServerProcess::TWay::Listen, {{"TARNWICK_MAX_PROCESSES", "1"},
                                                             {"TARNWICK_QUEUE_TIME", "1"},
                                                             {"TARNWICK_MAX_PER_CLIENT", "1"}});
  const auto front = NginxResident(server.Address());
  std::atomic<bool> release{false};
  ScriptedPeer held([&](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    WaitUntil([&] { return release.load(); }, 30s);
    c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  CurlResponse first;
  std::thread holder([&] {
    first = CurlGet(front->RelayUrl("http://127.0.0.1:" + std::to_string(held.Port()) + "/h"),
                    client_, "held");
  });
  ASSERT_TRUE(WaitUntil([&] { return server.Children().size() == 1; }, 10s));
  Tripwire wire;
  const std::string untouched = "http://127.0.0.1:" + std::to_string(wire.Port()) + "/f";
  const struct {
    const char* name;
    std::vector<std::string> curl_options;
    int status;
    Pages::TPage page;
  } cases[] = {
      {"same client", {}, 429, Pages::TooManyRequests(1)},
      {"another client", {"--interface", "127.0.0.2"}, 503, Pages::Busy(1)},
  };
  for (const auto& c : cases) {
    const CurlResponse r =
        CurlGet(front->RelayUrl(untouched), client_, c.name, 20s, c.curl_options);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Retry-After"), "1") << c.name;
    const std::string page = c.page;
    EXPECT_EQ(ReadFile(r.body_file), page.substr(page.find("\r\n\r\n") + 4)) << c.name;
  }
  EXPECT_FALSE(wire.Touched());
  EXPECT_EQ(server.Log(), "tarnwick: reached TARNWICK_MAX_PROCESSES (1); consider raising it\n");
  release = true;
  holder.join();
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(held.Finish(), "");
  const std::string address = origin_->Url("/pub/small.txt");
  ExpectSameAsCgi(front->RelayUrl(address), address, small_);
}

TEST_F(FcgiBehindWebServers, LighttpdStartsTheRelayItself) {
  {
    const auto front = LighttpdFastcgi(TARNWICK_BINARY);
    for (const auto& [address, file] :
         {std::pair{origin_->Url("/pub/big.bin"), big_},
          std::pair{std::string("ftp://127.0.0.1/pub/small.txt"), small_}})
      ExpectSameAsCgi(front->RelayUrl(address), address, file);
    ExpectFailureLogged(*front);
    ExpectStatusForThisMachineOnly(*front, "/cgi-bin/tarnwick/status");
  }
  // Settings from lighttpd's bin-environment reach every request.
  const auto front = LighttpdFastcgi(TARNWICK_BINARY, {{"TARNWICK_TARGETS", "public"}});
  const CurlResponse refused =
      CurlGet(front->RelayUrl(origin_->Url("/pub/small.txt")), client_, "lh");
  EXPECT_EQ(refused.status, 403);
}

// Apache as Debian sets it up, the example enabled with a2enconf: it starts without a warning
// (FcgidInitialEnv outside <Directory>, no alias beside Debian's), and starts the relay itself.
TEST_F(FcgiBehindWebServers, ApacheWithModFcgidStartsTheRelayItself) {
  {
    const auto front = ApacheFcgid(TARNWICK_BINARY);
    EXPECT_EQ(front->Warnings(), "");
    for (const auto& [address, file] :
         {std::pair{origin_->Url("/pub/big.bin"), big_},
          std::pair{std::string("ftp://127.0.0.1/pub/small.txt"), small_}})
      ExpectSameAsCgi(front->RelayUrl(address), address, file);
    ExpectFailureLogged(*front);
  }
  // Settings from FcgidInitialEnv reach every request.
  const auto front = ApacheFcgid(TARNWICK_BINARY, {{"TARNWICK_TARGETS", "public"}});
  const CurlResponse refused =
      CurlGet(front->RelayUrl(origin_->Url("/pub/small.txt")), client_, "fd");
  EXPECT_EQ(refused.status, 403);
}

TEST_F(FcgiBehindWebServers, ApacheWithModProxyFcgi) {
  FcgiServerProcess server;
  const auto front = ApacheProxyFcgi(server.Address());
  EXPECT_EQ(front->Warnings(), "");
  for (const auto& [address, file] :
       {std::pair{origin_->Url("/pub/big.bin"), big_},
        std::pair{std::string("ftp://127.0.0.1/pub/small.txt"), small_}})
    ExpectSameAsCgi(front->RelayUrl(address), address, file, false);
  ExpectFailureLogged(*front);
  ExpectStatusForThisMachineOnly(*front, "/tarnwick-status");
}

}  // namespace
