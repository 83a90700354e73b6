// The program. Started by a web server as a CGI program (the usual case), it relays the address
// in QUERY_STRING once, with the settings in the environment, and its standard output is the
// response. Started with a listening socket (descriptor 0, or systemd's descriptor 3) or with
// --listen, it is a resident FastCGI server that relays one address per request.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/CgiChannel.h"
#include "host/Environment.h"
#include "host/FcgiListenAddress.h"
#include "host/FcgiListener.h"
#include "host/FcgiPipe.h"
#include "host/FcgiRequest.h"
#include "host/FcgiServe.h"
#include "host/FcgiStatus.h"
#include "host/FcgiUpgrade.h"
#include "host/SettingsFile.h"
#include "relay/Settings.h"
#include "relay/Signature.h"
#include "relay/Tarnwick.h"
#include "rtl/Exception.h"
#include "sockets/IdStack.h"
#include "support/IdGlobal.h"

// The build sets it to the project's version; a compile outside the build (a syntax check)
// still needs a text.
#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "(unknown version)"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: tarnwick [--settings FILE] [--listen ADDRESS] [--pid-file FILE]\n"
    "       tarnwick [--settings FILE] --sign [--expires SECONDS] ADDRESS\n"
    "Relays the address in QUERY_STRING (http://, https:// or ftp://, plain or written\n"
    "backwards) as a CGI response.\n"
    "\n"
    "Without options it is the CGI program a web server runs once per request, or, when it is\n"
    "started with a listening socket (descriptor 0, or systemd's socket activation), a FastCGI\n"
    "server on that socket.\n"
    "\n"
    "  --listen ADDRESS  serve FastCGI on ADDRESS: unix:PATH, IPV4:PORT or [IPV6]:PORT\n"
    "  --pid-file FILE   the server writes its process id to FILE; on SIGUSR2 the program\n"
    "                    file started anew takes over the socket and FILE\n"
    "  --settings FILE   take the settings from FILE (lines NAME=value) before the\n"
    "                    environment; the server reads it again on SIGHUP\n"
    "  --sign [--expires SECONDS] ADDRESS\n"
    "                    print the QUERY_STRING of ADDRESS signed with the first key of\n"
    "                    TARNWICK_KEYS, valid for SECONDS (without --expires: for ever)\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n";

// Where there is no FastCGI server, the help offers none.
constexpr const char* kCgiOnlyUsage =
    "Usage: tarnwick\n"
    "       tarnwick [--settings FILE] --sign [--expires SECONDS] ADDRESS\n"
    "Relays the address in QUERY_STRING (http://, https:// or ftp://, plain or written\n"
    "backwards) as a CGI response.\n"
    "\n"
    "It is the CGI program a web server runs once per request.\n"
    "\n"
    "  --settings FILE   take the settings from FILE (lines NAME=value) before the\n"
    "                    environment\n"
    "  --sign [--expires SECONDS] ADDRESS\n"
    "                    print the QUERY_STRING of ADDRESS signed with the first key of\n"
    "                    TARNWICK_KEYS, valid for SECONDS (without --expires: for ever)\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n";

void LogError(const std::string& line) {
  const std::string text = line + "\n";
  (void)!StandardStreams::WriteError(text.data(), text.size());
}

int Fail(const std::string& message) {
  LogError("tarnwick: " + message);
  return 2;
}

// The CGI program, with the settings file at `path` (if any) over the environment.
int RunCgi(const std::string& path) {
  TCgiChannel channel;
  if (path.empty()) return RunRelayFrom(EnvironmentValue, channel);
  TSettingsFile file(path);
  std::vector<std::string> lines;
  if (!file.Load([&lines](const std::string& line) { lines.push_back(line); })) {
    for (const std::string& line : lines) channel.Log(line + "\n");
    try {
      channel.Write(kUnreadableSettingsResponse);
    } catch (const Exception&) {
      channel.End(1);
      return 1;
    }
    channel.End(0);
    return 0;
  }
  TRunHooks hooks;
  hooks.EarlyLines = lines;
  return RunRelayFrom(FileOverEnvironment(&file), channel, hooks);
}

// --sign: prints the signed QUERY_STRING of the address with the first key of TARNWICK_KEYS.
int Sign(const std::optional<std::string>& address, const std::optional<std::string>& expires,
         const Settings::EnvironmentLookup& lookup) {
  if (!address || address->empty()) return Fail("--sign needs an address");
  int64_t expiry = 0;
  if (expires) {
    // Up to ten years ahead: enough for any link, and no sum that overflows.
    constexpr int64_t kMaxSeconds = 10LL * 366 * 24 * 3600;
    int64_t seconds = 0;
    bool valid = !expires->empty() && expires->size() <= 10;
    for (const char c : *expires) {
      valid = valid && c >= '0' && c <= '9';
      if (valid) seconds = seconds * 10 + (c - '0');
    }
    if (!valid || seconds < 1 || seconds > kMaxSeconds)
      return Fail("--expires takes a whole number of seconds from 1 to " +
                  std::to_string(kMaxSeconds));
    expiry = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             seconds;
  }
  const Settings::TRelaySettings settings = Settings::ReadSettings(lookup, LogError);
  if (settings.KeysUnusable) return 2;
  if (settings.Keys.empty()) return Fail("--sign needs a key in TARNWICK_KEYS");
  try {
    const std::string line = Signature::Sign(*address, expiry, settings.Keys.front()) + "\n";
    std::fputs(line.c_str(), stdout);
  } catch (const Exception& e) {
    return Fail(e.Message());
  }
  return 0;
}

// What a server is started with besides its socket: how to start it anew (SIGUSR2), where it
// names itself, and whom it tells that it serves.
struct TServing {
  // The program file and the arguments of this start, without those of a hand-over.
  std::vector<std::string> Command;
  std::string PidFile;
  // The server that started this one in an upgrade waits on it (--ready-fd); -1: none.
  int ReadyFd = -1;
};

int RunServer(int listen_fd, const std::string& unix_path, TSettingsFile* file,
              const TServing& serving) {
  // Descriptors 0 to 2 stay taken, so that no connection ever gets one of them: those are the
  // only ones besides its own that a request's process keeps.
  StandardStreams::KeepTaken();
  Fcgi::ServerOptions options;
  options.ListenFd = listen_fd;
  options.UnixPath = unix_path;
  options.Keep = Fcgi::RelayParameter;
  options.Log = [](const std::string& line) { LogError("tarnwick: " + line); };
  options.Reload = [file] {
    if (file == nullptr) {
      LogError("tarnwick: SIGHUP: there is no settings file to read again (--settings FILE)");
      return false;
    }
    // One that cannot be read leaves the settings as they were.
    return file->Load(LogError);
  };
  // Counted since the start, by the server and its request processes together; without the
  // shared block the server serves on without a status page.
  Fcgi::TServerCounters* counters = Fcgi::MapServerCounters();
  if (counters != nullptr)
    counters->StartTime = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  options.Counters = counters;
  // A request process is forked from the server: it holds the file's values as they were read
  // last when it started.
  const Settings::EnvironmentLookup server = FileOverEnvironment(file);
  // The server's own bounds come from its settings file and environment alone: a request's
  // parameters never widen them.
  const Settings::TServerSettings bounds = Settings::ReadServerSettings(server, LogError);
  options.MaxProcesses = static_cast<uint32_t>(bounds.MaxProcesses);
  options.QueueTimeMs = bounds.QueueTimeSeconds * 1000;
  options.MaxPerClient = static_cast<uint32_t>(bounds.MaxPerClient);
  options.Refusal = [&server](const Fcgi::TRequest& request, int status, int retry_after) {
    return Fcgi::RefusalResponse(request, status, retry_after, server);
  };
  options.UpgradeCommand = serving.Command;
  options.Ready = [&serving] {
    Fcgi::TellServing(serving.PidFile, EnvironmentValue("NOTIFY_SOCKET"), serving.ReadyFd,
                      [](const std::string& line) { LogError("tarnwick: " + line); });
  };
  const int status = Fcgi::Serve(
      options, [&server, counters](const Fcgi::TRequest& request, Fcgi::TRecordWriter& out) {
        return Fcgi::RunRelayRequest(request, out, server, counters, TARNWICK_VERSION);
      });
  Fcgi::RemovePidFile(serving.PidFile);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  StandardStreams::Prepare();
  // The socket layer, once for the whole run (a FastCGI server keeps it for every request).
  const TIdStack stack;
  // The character set, once for the process.
  SelectCodeSetFromLocale(LocaleName());
  // Started on a pipe by IIS or mod_fcgid on Windows, or by that server for one of its requests.
  if (const std::optional<int> status = Fcgi::ServeIfStartedOnPipe()) return *status;
  // A CGI program may be given the words of a query without "=" as arguments (Apache does so):
  // under a web server's CGI they are no options.
  if (EnvironmentValue("GATEWAY_INTERFACE") != nullptr)
    return RunCgi(Settings::SettingsFilePath(EnvironmentValue));

  std::optional<std::string> listen;
  std::optional<std::string> settings_path;
  bool sign = false;
  std::optional<std::string> expires;
  std::optional<std::string> address;
  std::optional<std::string> pid_file;
  std::optional<std::string> listen_fd;
  std::optional<std::string> ready_fd;
  TServing serving;
  // An upgrade starts the program file anew with the arguments it had, and a hand-over of its own.
  serving.Command.push_back(Fcgi::ProgramFile());
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--listen-fd" || argument == "--ready-fd") && i + 1 < argc)
      ++i;
    else
      serving.Command.push_back(argument);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help") {
      std::fputs(Fcgi::ServerAvailable() ? kUsage : kCgiOnlyUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("tarnwick %s\n", TARNWICK_VERSION);
      return 0;
    }
    if (argument == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (argument.rfind("--listen=", 0) == 0) {
      listen = argument.substr(9);
    } else if (argument == "--listen") {
      return Fail("--listen needs an address (unix:PATH, IPV4:PORT or [IPV6]:PORT)");
    } else if (argument == "--settings" && i + 1 < argc) {
      settings_path = argv[++i];
    } else if (argument.rfind("--settings=", 0) == 0) {
      settings_path = argument.substr(11);
    } else if (argument == "--settings") {
      return Fail("--settings needs a file");
    } else if (argument == "--listen-fd" && i + 1 < argc) {
      listen_fd = argv[++i];
    } else if (argument == "--ready-fd" && i + 1 < argc) {
      ready_fd = argv[++i];
    } else if (argument == "--pid-file" && i + 1 < argc) {
      pid_file = argv[++i];
    } else if (argument.rfind("--pid-file=", 0) == 0) {
      pid_file = argument.substr(11);
    } else if (argument == "--pid-file" || argument == "--listen-fd" || argument == "--ready-fd") {
      return Fail(argument + (argument == "--pid-file" ? " needs a file" : " needs a descriptor"));
    } else if (argument == "--sign") {
      sign = true;
    } else if (argument == "--expires" && i + 1 < argc) {
      expires = argv[++i];
    } else if (argument.rfind("--expires=", 0) == 0) {
      expires = argument.substr(10);
    } else if (argument == "--expires") {
      return Fail("--expires needs a number of seconds");
    } else if (sign && !address && argument.rfind("--", 0) != 0) {
      address = argument;
    } else {
      return Fail("unknown option '" + argument + "' (see tarnwick --help)");
    }
  }
  if (!settings_path) settings_path = Settings::SettingsFilePath(EnvironmentValue);
  // A file that cannot be read at the start is a mistake to mend before anything runs.
  std::unique_ptr<TSettingsFile> file;
  const auto load = [&file, &settings_path] {
    if (settings_path->empty()) return true;
    file = std::make_unique<TSettingsFile>(*settings_path);
    return file->Load(LogError);
  };
  if (sign) return load() ? Sign(address, expires, FileOverEnvironment(file.get())) : 2;
  if (expires) return Fail("--expires is for --sign");
  for (const auto& [option, given] :
       {std::pair{"--pid-file", &pid_file}, std::pair{"--listen-fd", &listen_fd},
        std::pair{"--ready-fd", &ready_fd}})
    if (*given && !Fcgi::ServerAvailable())
      return Fail(std::string(option) +
                  ": no FastCGI server on Windows; run tarnwick as a CGI program");
  if (ready_fd && !listen_fd) return Fail("--ready-fd is for --listen-fd");
  try {
    std::optional<int> inherited;
    if (!listen && !listen_fd) inherited = Fcgi::InheritedListener(EnvironmentValue);
    if (listen || inherited || listen_fd) {
      Fcgi::HoldServerSignals();
      if (!load()) return 2;
      std::string unix_path;
      int fd = -1;
      if (listen_fd) {
        // Handed over by the server this one replaces; a unix socket it bound stays, and is
        // this one's to remove.
        fd = Fcgi::AdoptListener(*listen_fd);
        if (listen) unix_path = Fcgi::ParseListenAddress(*listen).UnixPath;
      } else {
        fd = listen ? Fcgi::Listen(*listen, unix_path) : *inherited;
      }
      if (ready_fd) {
        std::string error;
        serving.ReadyFd = Fcgi::AdoptReadyPipe(*ready_fd, error);
        if (serving.ReadyFd < 0) return Fail(error);
      }
      if (pid_file) serving.PidFile = *pid_file;
      return RunServer(fd, unix_path, file.get(), serving);
    }
  } catch (const Exception& e) {
    return Fail(e.Message());
  }
  if (pid_file) return Fail("--pid-file is for the FastCGI server");
  return RunCgi(*settings_path);
}
