/*
 * Runs a command line through sh with its output captured in a temporary file, and quotes text for
 * use in such a command line.
 */
#include "Shell.h"

#include "CgiHost.h"
#include "TestUtil.h"

namespace testing_support {

ShellResult RunShell(const std::string& command, std::chrono::milliseconds limit) {
  TempDir dir;
  std::string out = dir.File("output");
  CommandResult run = RunCommand({"sh", "-c", "exec 2>&1; " + command}, out, limit);
  ShellResult result;
  result.exit_code = run.exit_code;
  result.timed_out = run.timed_out;
  result.output = ReadFile(out);
  return result;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes, so it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace testing_support
