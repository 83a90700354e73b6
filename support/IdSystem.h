#pragma once
// What the protocol helpers ask of the operating system: the character set of the process's
// locale and the local time's distance from UTC. One implementation per platform
// (IdSystem_posix.cpp, IdSystem_win32.cpp), chosen by the build.
#include <optional>
#include <string>
#include <string_view>

namespace IdSystem {

// The name of the character set the process uses for text in the named locale ("UTF-8",
// "EUC-JP", "CP932", ...), or empty when there is none to tell of (the C locale, a locale that
// cannot be loaded). POSIX reads it from the locale of that name (the name the process's locale
// variables give); Windows has one ANSI code page per process and ignores the name. The process's
// own locale is left as it was.
std::string CodeSetOfLocale(std::string_view locale_name);

// Local time minus UTC now, in whole minutes; nothing when the system cannot tell.
std::optional<long> LocalMinutesFromUtc();

}  // namespace IdSystem
