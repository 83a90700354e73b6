// TARNWICK_LOG_FILE, as the built program keeps it: every error-log line of relays running at once
// lands in the file whole, beside standard error, and a file that cannot be opened costs one line
// on standard error and nothing else.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "relay/Pages.h"

namespace {

using namespace testing_support;

// A refused address long enough that a line written in pieces would show.
std::string RefusedUrl() {
  return "http://127.0.0.1:" + std::to_string(FreePort()) + "/" + std::string(900, 'a');
}

TEST(RelayProgramLogFile, RelaysAtOnceAppendWholeLines) {
  TempDir dir;
  const std::string log = dir.File("tarnwick.log");
  const std::string url = RefusedUrl();
  const std::map<std::string, std::string> env = {
      {"TARNWICK_LOG_FILE", log}, {"TARNWICK_TIMEOUT", "soon"}, {"TARNWICK_RETRIES", "99"}};
  const std::vector<std::string> expected = {
      "tarnwick: TARNWICK_TIMEOUT=\"soon\" is not a whole number of seconds from 1 to 3600; "
      "using 60",
      "tarnwick: TARNWICK_RETRIES=\"99\" is not a whole number from 0 to 10; using 3",
      "tarnwick: " + url + ": connect: Connection refused. (10061)"};
  constexpr int kRuns = 12;
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] { results[i] = RunRelay(url, std::chrono::seconds(60), env); });
  for (std::thread& run : runs) run.join();

  for (const RunResult& result : results) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, Pages::HttpInformationError(502, url, ""));
    EXPECT_EQ(Lines(result.err), expected);
  }
  std::map<std::string, int> counts;
  for (const std::string& line : Lines(ReadFile(log))) ++counts[line];
  std::map<std::string, int> wanted;
  for (const std::string& line : expected) wanted[line] = kRuns;
  EXPECT_EQ(counts, wanted);
}

TEST(RelayProgramLogFile, AFileThatCannotBeOpenedCostsOneLine) {
  TempDir dir;
  const std::string url = RefusedUrl();
  for (const std::string& path : {dir.File("missing/tarnwick.log"), dir.Path()}) {
    SCOPED_TRACE(path);
    const RunResult result = RunRelay(url, std::chrono::seconds(30), {{"TARNWICK_LOG_FILE", path}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, Pages::HttpInformationError(502, url, ""));
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[0].rfind("tarnwick: TARNWICK_LOG_FILE=\"" + path + "\" cannot be opened: ", 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "tarnwick: " + url + ": connect: Connection refused. (10061)");
  }
}

}  // namespace
