#pragma once
// Runs a shell command line to its end for tests of what the project installs (make targets,
// dpkg, lintian, web-server checks), with both output streams in one text.
#include <chrono>
#include <string>

namespace testing_support {

struct ShellResult {
  int exit_code = -1;  // -1 when killed at the time limit or by a signal
  bool timed_out = false;
  std::string output;  // standard output and standard error, interleaved as written
};

// `sh -c command`, killed at `limit`.
ShellResult RunShell(const std::string& command, std::chrono::milliseconds limit);

// The text quoted for a shell command line.
std::string ShellQuote(const std::string& text);

}  // namespace testing_support
