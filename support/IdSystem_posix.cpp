#include <langinfo.h>

#include <clocale>
#include <ctime>

#include "support/IdCodeSetName.h"
#include "support/IdSystem.h"

namespace {

// True when the name alone settles that the character set has no lead bytes: the C locale, or a
// locale named for UTF-8 ("C.UTF-8", "de_DE.utf8@euro"), installed or not (a locale that cannot
// be loaded leaves no set either). Loading a locale costs file reads at every start.
bool NamesSingleByteOrUtf8(std::string_view name) {
  if (name == "C" || name == "POSIX") return true;
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view code_set = name.substr(dot + 1);
  code_set = code_set.substr(0, code_set.find('@'));
  return CanonicalCodeSetName(code_set) == "UTF8";
}

}  // namespace

namespace IdSystem {

std::string CodeSetOfLocale(std::string_view locale_name) {
  if (NamesSingleByteOrUtf8(locale_name)) return {};
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string previous = current ? current : "C";
  std::string code_set;
  if (std::setlocale(LC_CTYPE, std::string(locale_name).c_str())) {
    const char* name = nl_langinfo(CODESET);
    if (name) code_set = name;
  }
  std::setlocale(LC_CTYPE, previous.c_str());
  return code_set;
}

std::optional<long> LocalMinutesFromUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) return std::nullopt;
  return local.tm_gmtoff / 60;
}

}  // namespace IdSystem
