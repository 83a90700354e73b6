/*
 * Loads a settings file's parsed values and layers them over the process environment in one
 * lookup.
 */
#include "host/SettingsFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/Environment.h"
#include "relay/Escapes.h"

bool TSettingsFile::Load(const Settings::ErrorLog& log) {
  std::string text;
  // Cleared so that a failure which sets no errno is logged as EIO, not as a stale error.
  errno = 0;
  std::FILE* in = std::fopen(path_.c_str(), "rb");
  bool read = in != nullptr;
  if (read) {
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) text.append(block, n);
    read = std::ferror(in) == 0;
    // fclose may change errno, which the message below needs.
    const int error = errno;
    std::fclose(in);
    errno = error;
  }
  if (!read) {
    log("tarnwick: settings file \"" + EscapeForLog(path_) +
        "\" cannot be read: " + std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  values_ = Settings::ParseSettingsFile(text, path_, log);
  return true;
}

// The pointer reaches into values_, so it must not be kept across a Load.
const char* TSettingsFile::Value(const char* name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? nullptr : it->second.c_str();
}

Settings::EnvironmentLookup FileOverEnvironment(const TSettingsFile* file) {
  if (file == nullptr) return EnvironmentValue;
  // Captures the bare pointer: the file must outlive the lookup, which sees the values of later
  // Loads.
  return [file](const char* name) -> const char* {
    if (const char* value = file->Value(name)) return value;
    return EnvironmentValue(name);
  };
}
