#pragma once
// A raw FastCGI client for tests, written apart from the server's own record code so that the
// two cannot share a mistake: it sends records byte by byte as a web server would and reads the
// server's records back. And the built program started as a FastCGI server in each of its three
// ways in, with what a test needs to watch it (its request processes, its descriptors).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace testing_support {

using namespace std::chrono_literals;

namespace fcgi {

// Record types and values as the protocol numbers them.
enum : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

std::string Record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0);
std::string NameValue(const std::string& name, const std::string& value);
std::string BeginRequest(uint16_t id, uint16_t role, bool keep_conn);
// BEGIN_REQUEST, the parameters in records of at most `piece` bytes, the empty PARAMS record
// and an empty FCGI_STDIN: a whole GET request.
std::string Request(uint16_t id, const std::map<std::string, std::string>& params,
                    bool keep_conn = false, size_t piece = 65535);

}  // namespace fcgi

struct FcgiRecord {
  uint8_t type = 0;
  uint16_t id = 0;
  std::string content;
};

// What came back for one request.
struct FcgiResponse {
  std::string out;  // FCGI_STDOUT joined
  std::string err;  // FCGI_STDERR joined
  bool ended = false;
  uint32_t app_status = 0;
  uint8_t protocol_status = 0;
  bool out_closed = false;  // the empty FCGI_STDOUT record came before the end
  std::vector<FcgiRecord> records;
};

// The first whole record of `bytes`, taken from them; none while it is incomplete.
std::optional<FcgiRecord> TakeRecord(std::string& bytes);
// The records `next` gives (none: the connection closed, or the time it was given ran out) up
// to and including FCGI_END_REQUEST for `id`, within `limit`.
FcgiResponse CollectResponse(
    uint16_t id, std::chrono::milliseconds limit,
    const std::function<std::optional<FcgiRecord>(std::chrono::milliseconds left)>& next);

class FcgiClient {
 public:
  // Connects to a unix socket path, or to "IP:PORT" / "[IP]:PORT".
  explicit FcgiClient(const std::string& address);
  ~FcgiClient();
  FcgiClient(const FcgiClient&) = delete;
  FcgiClient& operator=(const FcgiClient&) = delete;

  void Send(const std::string& bytes);
  // The next record; none when the server closed the connection or `limit` passed.
  std::optional<FcgiRecord> ReadRecord(std::chrono::milliseconds limit = 30s);
  // Records up to and including FCGI_END_REQUEST for `id` (ended stays false on close or
  // time-out).
  FcgiResponse ReadResponse(uint16_t id, std::chrono::milliseconds limit = 30s);
  // Sends a whole request and reads its response.
  FcgiResponse Run(uint16_t id, const std::map<std::string, std::string>& params,
                   bool keep_conn = false);
  // True when the server closes the connection within `limit` with nothing more to read.
  bool WaitClosed(std::chrono::milliseconds limit = 10s);
  void Close();
  int Fd() const { return fd_; }

 private:
  bool Fill(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// The built program as a FastCGI server, stopped (SIGTERM, then SIGKILL) when the object goes.
class FcgiServerProcess {
 public:
  // SpawnFcgi: spawn-fcgi binds the socket and starts the program on descriptor 0.
  enum class TWay { Listen, Descriptor0, Systemd, SpawnFcgi };
  // Listens on a unix socket in a fresh folder of its own (or on `address` with Listen), with
  // `environment` added to the process environment and `arguments` to its command line; standard
  // error goes to a log file.
  explicit FcgiServerProcess(TWay way = TWay::Listen,
                             const std::map<std::string, std::string>& environment = {},
                             const std::string& address = "",
                             const std::string& program = TARNWICK_BINARY,
                             const std::vector<std::string>& arguments = {});
  ~FcgiServerProcess();
  FcgiServerProcess(const FcgiServerProcess&) = delete;
  FcgiServerProcess& operator=(const FcgiServerProcess&) = delete;

  // What a client connects to: the socket path or the address.
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return pid_; }
  // Sends SIGTERM and waits up to `limit` for the exit; its exit code, -1 when it had to be
  // killed or ended by a signal.
  int Terminate(std::chrono::milliseconds limit = 30s);
  // The request processes running a request now.
  std::vector<pid_t> Children() const;
  // The request processes waiting for a request.
  std::vector<pid_t> IdleChildren() const;
  // The server's open descriptors.
  int Descriptors() const;
  // The same but for the one the server holds for each waiting request process.
  int DescriptorsButWaitingProcesses() const {
    return Descriptors() - static_cast<int>(IdleChildren().size());
  }
  std::string Log() const;

 private:
  TempDir work_;
  std::string address_;
  pid_t pid_ = -1;
};

// True once `predicate` holds, polled every 10 ms up to `limit`.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

}  // namespace testing_support
