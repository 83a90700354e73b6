#pragma once
// A scripted loopback peer for tests: a listener on 127.0.0.1 whose script runs on its own thread
// and talks to the code under test byte for byte (expect these bytes, send those, pause,
// half-close, close, reset). Every wait of the peer is bounded, so a test never hangs on it.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// A script step that failed: what was expected against what arrived.
struct PeerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PeerConnection {
 public:
  PeerConnection() = default;
  explicit PeerConnection(int fd) : fd_(fd) {}
  ~PeerConnection();
  PeerConnection(PeerConnection&& other) noexcept;
  PeerConnection& operator=(PeerConnection&& other) noexcept;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  std::string LocalIP() const;
  int LocalPort() const;
  std::string RemoteIP() const;
  int RemotePort() const;

  void Send(std::string_view bytes);
  // Reads exactly n bytes; PeerFailure on close or time-out.
  std::string ReadExactly(size_t n, std::chrono::milliseconds limit = 10s);
  // Reads up to and including the next LF.
  std::string ReadLine(std::chrono::milliseconds limit = 10s);
  // Reads as many bytes as `bytes` holds and fails unless they are equal.
  void Expect(std::string_view bytes, std::chrono::milliseconds limit = 10s);
  // Reads one line and fails unless it is `line` followed by CR LF.
  void ExpectLine(std::string_view line, std::chrono::milliseconds limit = 10s);
  // Reads request lines up to and including the empty line; returns them joined (with CR LF).
  std::string ReadHeaderBlock(std::chrono::milliseconds limit = 10s);
  // Reads until the other side closes; returns what arrived.
  std::string ReadUntilClosed(std::chrono::milliseconds limit = 10s);
  // True when the other side closes (or resets) within the limit with no more data.
  bool WaitClosed(std::chrono::milliseconds limit = 10s);
  // Sends `unit` over and over until the other side stops taking it or `limit` bytes went out;
  // returns how many bytes the system accepted. Each send gives up after 5 s, so a client that
  // neither reads nor closes cannot hold the script.
  size_t Flood(std::string_view unit, size_t limit);
  void ShutdownWrite();
  void Close();
  // Closes with a reset (RST) instead of an orderly close.
  void Reset();

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past a line end
};

class ScriptedPeer {
 public:
  using Script = std::function<void(ScriptedPeer& peer)>;

  // Listens on 127.0.0.1 (a free port, or `port`) and starts the script on its own thread.
  explicit ScriptedPeer(Script script, int port = 0);
  // Listens on a literal address of either family (port 0: a free one).
  ScriptedPeer(const std::string& ip, int port, Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int Port() const { return port_; }
  const std::string& IP() const { return ip_; }
  // As it goes into an address: "127.0.0.1:PORT" or "[::1]:PORT".
  std::string Address() const {
    return (ip_.find(':') == std::string::npos ? ip_ : "[" + ip_ + "]") + ":" +
           std::to_string(port_);
  }

  // For the script: the next inbound connection (PeerFailure after the limit).
  PeerConnection Accept(std::chrono::milliseconds limit = 10s);
  // True when nobody connects within the limit.
  bool NoConnection(std::chrono::milliseconds limit);
  // For the script: an outbound connection (an active-mode FTP data connection, say).
  // From `from_ip` when given (a local address of the same family).
  static PeerConnection Connect(const std::string& ip, int port, const std::string& from_ip = "");

  // Waits up to `limit` for the script to end; "" when it ran through, otherwise what failed.
  std::string Finish(std::chrono::milliseconds limit = 20s);

 private:
  std::string ip_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string failure_;
  bool done_ = false;
  bool joined_ = false;
};

// A listener that answers nobody: its accept queue is full, so the system drops every further
// handshake and a connect to it stays pending until the connecting side gives up.
class SilentListener {
 public:
  // On a literal address of either family; port 0: a free one.
  explicit SilentListener(const std::string& ip, int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;  // the connections that fill the queue
};

// A literal address of either family as a socket address; false when it is not one.
bool MakeSocketAddress(const std::string& ip, int port, sockaddr_storage& out, socklen_t& length);

// A bound on a test's own waits.
void Pause(std::chrono::milliseconds duration);

// Sends `bytes` in pieces of uneven sizes with short pauses, so reads meet partial data.
void SendInPieces(PeerConnection& c, std::string_view bytes);

}  // namespace testing_support
