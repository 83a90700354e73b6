// The manual page as groff and man render it, and what it must agree with: the version the
// pages sign with, and every TARNWICK_* setting the program reads or the README lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "Shell.h"
#include "TestUtil.h"
#include "relay/Pages.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kSource = TARNWICK_SOURCE_DIR;
// Built from kSource, so it must stay below it: globals in one source file are initialised in the
// order they are defined.
const std::string kManPage = kSource + "/packaging/tarnwick.8";

// Every "TARNWICK_" followed by capitals, digits and underscores (ending in no underscore).
std::set<std::string> SettingNames(const std::string& text) {
  const std::string prefix = "TARNWICK_";
  auto is_name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::set<std::string> names;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    // The scan starts past the prefix, and the trimming stops there too, so the prefix keeps its
    // own underscore. "TARNWICK_LOG_FILE=C:" gives TARNWICK_LOG_FILE, since "=" ends the name; a
    // bare "TARNWICK_*" leaves nothing after the prefix and is dropped.
    size_t end = at + prefix.size();
    while (end < text.size() && is_name_char(text[end])) ++end;
    while (end > at + prefix.size() && text[end - 1] == '_') --end;
    if (end > at + prefix.size()) names.insert(text.substr(at, end - at));
  }
  return names;
}

std::string Joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

TEST(ManPage, RendersWithoutWarnings) {
  // man-db renders as lintian does; groff -ww turns on every warning.
  const std::string page = ShellQuote(kManPage);
  // The order of the redirections matters: stderr first takes over the captured stdout, then
  // stdout goes to /dev/null. The other way round, the warnings would be thrown away as well.
  const std::string commands[] = {
      "groff -ww -man -Tutf8 -z " + page + " 2>&1 >/dev/null",
      "LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z " + page +
          " 2>&1 >/dev/null",
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    ShellResult r = RunShell(command, 60s);
    EXPECT_EQ(r.exit_code, 0);
    // A warning alone leaves groff's exit status at 0, so the output must be empty too.
    EXPECT_EQ(r.output, "") << "the renderer complained";
  }
  ShellResult text = RunShell("LC_ALL=C.UTF-8 MANWIDTH=100 man -l " + page, 60s);
  ASSERT_EQ(text.exit_code, 0) << text.output;
  // The line ends on both sides demand a heading alone on its line from the first column; the same
  // word in running text does not count.
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "ADDRESSES", "OUTPUT",
                              "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"})
    EXPECT_NE(text.output.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}

TEST(ManPage, VersionMatchesTheProjectAndThePages) {
  const std::string version = TARNWICK_VERSION;
  EXPECT_TRUE(std::string_view(Pages::kSignature).ends_with("\r\nTarnwick " + version))
      << "the pages sign with another version than the project's " << version;
  // Only the first line is read. If the file cannot be opened, title stays empty and the check
  // below fails. The closing quote in the search keeps version 1.2 from matching "Tarnwick 1.20".
  std::ifstream in(kManPage);
  std::string title;
  std::getline(in, title);
  EXPECT_NE(title.find("\"Tarnwick " + version + "\""), std::string::npos) << title;
}

TEST(ManPage, NamesEverySettingAndNoOther) {
  // This is a plain text search, so a name in a source comment counts as well. Subfolders are not
  // entered.
  std::set<std::string> in_code;
  for (const auto& entry : std::filesystem::directory_iterator(kSource + "/relay"))
    for (const auto& name : SettingNames(ReadFile(entry.path()))) in_code.insert(name);
  // The README's settings are the rows of its settings table.
  std::string readme_rows;
  std::istringstream readme(ReadFile(kSource + "/README.md"));
  for (std::string line; std::getline(readme, line);)
    if (line.starts_with("|")) readme_rows += line + "\n";
  const std::set<std::string> in_readme = SettingNames(readme_rows);
  const std::set<std::string> in_man_page = SettingNames(ReadFile(kManPage));

  // With no names found, the first loop below would pass without checking anything.
  ASSERT_FALSE(in_code.empty());
  for (const auto& name : in_code)
    EXPECT_TRUE(in_man_page.count(name)) << name << " is read by the program, not in tarnwick(8)";
  for (const auto& name : in_readme)
    EXPECT_TRUE(in_man_page.count(name)) << name << " is in the README, not in tarnwick(8)";
  // Together with the first loop this makes the manual's set equal to the code's; the README's
  // need only be contained in it.
  for (const auto& name : in_man_page)
    EXPECT_TRUE(in_code.count(name))
        << name << " is in tarnwick(8), the program has no such setting";
  RecordProperty("settings", Joined(in_man_page));
}

}  // namespace
