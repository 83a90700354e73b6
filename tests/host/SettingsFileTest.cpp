// The settings file as the built program reads it: named by TARNWICK_SETTINGS for a CGI program
// (on Windows as well), its values take the place of the environment's, its refused lines are
// logged by number beside the relay's own lines, and a file that cannot be read refuses the run
// with one line rather than relay without the rules it holds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "relay/Pages.h"

namespace {

using namespace testing_support;

TEST(RelayProgramSettingsFile, ItsValuesTakeThePlaceOfTheEnvironments) {
  TempDir dir;
  const std::string log = dir.File("tarnwick.log");
  const std::string settings = dir.Write("settings",
                                         "# read for every run\n"
                                         "TARNWICK_RETRIES=2\n"
                                         "TARNWICK_TIMEOUT=soon\n"
                                         "TARNWICK_LOG_FILE=" +
                                             log + "\n" + "TARNWICK_TIMEOUTS=5\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/f";
  // The environment's bad retries are not read: the file sets them.
  const RunResult r = RunRelay(url, std::chrono::seconds(30),
                               {{"TARNWICK_SETTINGS", settings}, {"TARNWICK_RETRIES", "99"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Pages::HttpInformationError(502, url, ""));
  const std::vector<std::string> expected = {
      "tarnwick: " + settings +
          " line 3: TARNWICK_TIMEOUT=\"soon\" is not a whole number of seconds from 1 to 3600; "
          "using 60",
      "tarnwick: " + settings + " line 5: \"TARNWICK_TIMEOUTS\" is not a setting; left out",
      "tarnwick: TARNWICK_TIMEOUT=\"soon\" is not a whole number of seconds from 1 to 3600; "
      "using 60",
      "tarnwick: " + url + ": connect: Connection refused. (10061)"};
  EXPECT_EQ(Lines(r.err), expected);
  // The log file the settings file names has them all.
  EXPECT_EQ(Lines(ReadFile(log)), expected);
}

TEST(RelayProgramSettingsFile, AFileThatCannotBeReadRefusesTheRun) {
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/f";
  for (const std::string& path : {dir.File("missing"), dir.Path()}) {
    SCOPED_TRACE(path);
    const RunResult r = RunRelay(url, std::chrono::seconds(30), {{"TARNWICK_SETTINGS", path}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n"
              "500 Internal Server Error\n");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("tarnwick: settings file \"" + path + "\" cannot be read: ", 0), 0u)
        << lines[0];
  }
}

}  // namespace
