#include <windows.h>

#include <ctime>
#include <string>

#include "support/IdSystem.h"

namespace IdSystem {

std::string CodeSetOfLocale(std::string_view) {
  // One ANSI code page for the whole process, whatever the locale variables say.
  const UINT code_page = ::GetACP();
  if (code_page == CP_UTF8) return "UTF-8";
  return "CP" + std::to_string(code_page);
}

std::optional<long> LocalMinutesFromUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || ::localtime_s(&local, &now) != 0) return std::nullopt;
  // The local calendar time read as if it were UTC, less the moment itself.
  const std::time_t local_as_utc = ::_mkgmtime(&local);
  if (local_as_utc == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<long>((local_as_utc - now) / 60);
}

}  // namespace IdSystem
