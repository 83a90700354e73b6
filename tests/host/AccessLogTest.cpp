// TARNWICK_ACCESS_LOG, as the built program keeps it: one line per run with the fields the README
// names, a user name and password of the address as "***", the body bytes the client got and the
// resume attempts; relays running at once each append one whole line.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"
#include "TestUtil.h"

namespace {

using namespace testing_support;

// A line's fields after the time, whose form is checked: client, method, address, status,
// bytes, resume attempts and failure (the milliseconds are only checked to be a number).
std::string FieldsOf(const std::string& line) {
  std::vector<std::string> words;
  for (size_t at = 0; at <= line.size();) {
    const size_t end = std::min(line.find(' ', at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  const auto digits = [](const std::string& text, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  const std::string& time = words[0];
  // 2026-12-18T03:25:01.123Z
  const bool timed = time.size() == 24 && digits(time, 0, 4) && time[4] == '-' &&
                     digits(time, 5, 2) && time[7] == '-' && digits(time, 8, 2) &&
                     time[10] == 'T' && digits(time, 11, 2) && time[13] == ':' &&
                     digits(time, 14, 2) && time[16] == ':' && digits(time, 17, 2) &&
                     time[19] == '.' && digits(time, 20, 3) && time[23] == 'Z';
  if (words.size() != 9 || !timed || !digits(words[6], 0, words[6].size()))
    return "malformed: " + line;
  return words[1] + " " + words[2] + " " + words[3] + " " + words[4] + " " + words[5] + " " +
         words[7] + " " + words[8];
}

TEST(RelayProgramAccessLog, OneLinePerRunWithWhatTheClientGot) {
  TempDir dir;
  const std::string log = dir.File("access.log");
  // A file whose origin connection breaks after 700 of its 2000 bytes, and is resumed.
  const std::string file = PatternBytes(2000, 9);
  ScriptedPeer origin([&](ScriptedPeer& p) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-test\r\nETag: "
        "\"v1\"\r\nContent-Length: 2000\r\n\r\n";
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    c.Send(head);
    c.ReadHeaderBlock();
    c.Send(head + file.substr(0, 300));
    Pause(100ms);
    c.Send(file.substr(300, 400));
    Pause(100ms);
    c.Close();
    PeerConnection again = p.Accept();
    again.ReadHeaderBlock();
    again.Send(
        "HTTP/1.1 206 Partial Content\r\nContent-Type: application/x-test\r\nETag: \"v1\"\r\n"
        "Content-Range: bytes 700-1999/2000\r\nContent-Length: 1300\r\n\r\n" +
        file.substr(700));
    again.WaitClosed();
  });
  const std::string resumed = "http://user:secret@" + origin.Address() + "/a b.bin";
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/gone";
  const struct {
    std::string query;
    std::string method;
    std::string fields;
  } cases[] = {
      {resumed, "GET",
       "192.0.2.7 GET http://***@" + origin.Address() + "/a\\x20b.bin 200 2000 1 -"},
      {refused, "HEAD", "192.0.2.7 HEAD " + refused + " 502 BYTES 0 connect"},
      {refused, "POST", "192.0.2.7 POST " + refused + " 405 BYTES 0 method"},
      {std::string(refused.rbegin(), refused.rend()), "GET",
       "192.0.2.7 GET " + refused + " 502 BYTES 0 connect"},
      {"", "GET", "192.0.2.7 GET - 400 BYTES 0 address"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    RelayRun run;
    run.query_string = c.query;
    run.extra_env = {{"TARNWICK_ACCESS_LOG", log},
                     {"REMOTE_ADDR", "192.0.2.7"},
                     {"REQUEST_METHOD", c.method},
                     {"TARNWICK_RETRIES", "1"}};
    const RunResult r = RunRelay(run);
    EXPECT_EQ(r.exit_code, 0) << c.query;
    std::string fields = c.fields;
    const size_t bytes = fields.find("BYTES");
    if (bytes != std::string::npos)
      fields.replace(bytes, 5, std::to_string(SplitResponse(r.out).second.size()));
    expected.push_back(fields);
  }
  EXPECT_EQ(origin.Finish(), "");
  std::vector<std::string> got;
  for (const std::string& line : Lines(ReadFile(log))) got.push_back(FieldsOf(line));
  EXPECT_EQ(got, expected);
}

TEST(RelayProgramAccessLog, RelaysAtOnceAppendOneWholeLineEach) {
  TempDir dir;
  const std::string log = dir.File("access.log");
  // Long enough that a line written in pieces would show.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(FreePort()) + "/" + std::string(900, 'a');
  constexpr int kRuns = 12;
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] {
      results[i] =
          RunRelay(url, std::chrono::seconds(60),
                   {{"TARNWICK_ACCESS_LOG", log}, {"REMOTE_ADDR", "10.0.0." + std::to_string(i)}});
    });
  for (std::thread& run : runs) run.join();
  std::map<std::string, int> counts;
  for (const std::string& line : Lines(ReadFile(log))) ++counts[FieldsOf(line)];
  std::map<std::string, int> wanted;
  for (int i = 0; i < kRuns; ++i)
    wanted["10.0.0." + std::to_string(i) + " GET " + url + " 502 " +
           std::to_string(SplitResponse(results[i].out).second.size()) + " 0 connect"] = 1;
  EXPECT_EQ(counts, wanted);
}

// A file that cannot be opened costs one line in the error log, and the relay goes on.
TEST(RelayProgramAccessLog, AFileThatCannotBeOpenedCostsOneLine) {
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/f";
  const RunResult r =
      RunRelay(url, std::chrono::seconds(30), {{"TARNWICK_ACCESS_LOG", dir.Path()}});
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(
      lines[0].rfind("tarnwick: TARNWICK_ACCESS_LOG=\"" + dir.Path() + "\" cannot be opened: ", 0),
      0u)
      << lines[0];
  EXPECT_EQ(lines[1], "tarnwick: " + url + ": connect: Connection refused. (10061)");
}

}  // namespace
