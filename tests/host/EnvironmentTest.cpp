// Where a CGI request comes from: the process environment, read the way the C library reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/Environment.h"

namespace {

TEST(CgiEnvironment, LocaleNameFollowsTheCLibrarysOrder) {
  // The first non-empty of LC_ALL, LC_CTYPE and LANG, as setlocale(LC_CTYPE, "") takes it.
  struct Case {
    const char* all;
    const char* ctype;
    const char* lang;
    const char* name;
  };
  const Case cases[] = {
      {nullptr, nullptr, "ja_JP.EUC-JP", "ja_JP.EUC-JP"},
      {"", "ja_JP.EUC-JP", "C.UTF-8", "ja_JP.EUC-JP"},
      {nullptr, "C", "ja_JP.EUC-JP", "C"},
      {"C.UTF-8", "ja_JP.EUC-JP", "ja_JP.EUC-JP", "C.UTF-8"},
      {"", "", "", "C"},
      {nullptr, nullptr, nullptr, "C"},
  };
  const char* const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  const auto set = [](const char* name, const char* value) {
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("LC_ALL", c.all);
    set("LC_CTYPE", c.ctype);
    set("LANG", c.lang);
    EXPECT_EQ(LocaleName(), c.name);
  }
  for (size_t i = 0; i < saved.size(); ++i) set(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

}  // namespace
