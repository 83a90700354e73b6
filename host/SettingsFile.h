#pragma once
// The settings file: `tarnwick --settings FILE` for the resident server, TARNWICK_SETTINGS for a
// CGI program. Its values take the place of the process environment's; a FastCGI request's
// parameters still override them for their request.
#include <string>
#include <string_view>

#include "relay/Settings.h"

class TSettingsFile {
 public:
  explicit TSettingsFile(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // Reads the file anew. False, with one log line, when it cannot be read: the values read
  // before stay. Lines it refuses are logged by the parser.
  bool Load(const Settings::ErrorLog& log);
  // The value the file gives `name`, or nullptr when it gives none.
  const char* Value(const char* name) const;

 private:
  std::string path_;
  Settings::TSettingsValues values_;
};

// The whole response of a run whose settings file cannot be read: without the rules it holds
// the relay refuses, as a server refuses to start.
inline constexpr std::string_view kUnreadableSettingsResponse =
    "Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n"
    "500 Internal Server Error\n";

// The process environment with `file`'s values over it (no file: the environment alone).
Settings::EnvironmentLookup FileOverEnvironment(const TSettingsFile* file);
