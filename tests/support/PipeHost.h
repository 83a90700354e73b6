#pragma once
// The Windows build of the program served under Wine the way IIS's FastCGI module and mod_fcgid
// serve it: the Windows host program of the tests (tests/windows/PipeHost.cpp) makes the named
// pipe, starts the program on it with a shutdown event, and passes what this side sends over its
// connection to the pipe. A test talks FastCGI records through it as a web server would.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FcgiClient.h"

namespace testing_support {

class PipeHost {
 public:
  // `environment` is added to the program's process environment (the test's own), `unset` names
  // taken out of it. Throws when the Windows build or the host program is missing.
  explicit PipeHost(const std::map<std::string, std::string>& environment = {},
                    const std::vector<std::string>& unset = {});
  ~PipeHost();
  PipeHost(const PipeHost&) = delete;
  PipeHost& operator=(const PipeHost&) = delete;

  // Sends bytes on the connection, connecting first when none is open (a new connection after
  // the program closed the last one).
  void Send(const std::string& bytes);
  // The host closes the connection, as a web server that gives up on a request does.
  void Close();
  // The host sets the shutdown event.
  void Shutdown();
  // The next record; none when the program closed the connection or `limit` passed.
  std::optional<FcgiRecord> ReadRecord(std::chrono::milliseconds limit = 30s);
  FcgiResponse ReadResponse(uint16_t id, std::chrono::milliseconds limit = 30s);
  // True when the program closes the connection within `limit` with nothing more to read.
  bool WaitClosed(std::chrono::milliseconds limit = 10s);
  // The program's exit code once it has ended within `limit`.
  std::optional<uint32_t> WaitExit(std::chrono::milliseconds limit = 30s);

 private:
  void Frame(char type, const std::string& bytes);
  // Takes what the host sends until `done` holds or `limit` passes.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
  std::string input_;             // frames from the host, not yet taken
  std::string records_;           // bytes the program sent on the connection
  bool closed_ = false;           // the program closed the connection
  bool* acknowledged_ = nullptr;  // set when the host has closed the connection as asked
  std::optional<uint32_t> exit_code_;
};

}  // namespace testing_support
