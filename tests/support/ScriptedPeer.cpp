/*
 * Plays the other end of a TCP conversation: a listener runs a test's script on its own thread,
 * and the script reads, checks and sends bytes through connection objects that own their
 * descriptors. Waits for input share one scheme, a deadline computed once and a poll for what is
 * left of it. A mismatch, timeout or unexpected close throws PeerFailure, which ends the script;
 * its text is kept and returned by Finish. Bytes received beyond what a read asked for stay in the
 * connection's pending buffer, which the next read uses first. A second listener with a full queue
 * stands in for a host that does not answer.
 */
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever".
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True also when the other side has closed or reset, since poll reports that too; the caller
// learns which from recv. After an interrupting signal only the remaining time is waited.
bool WaitReadable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string Printable(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits: 0xFF
  // becomes \xFF.
  for (unsigned char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

std::string AddressOf(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  return buf;
}

int PortOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// Shared by all peers; it guards each peer's done_ and failure_. Several Finish calls may wait on
// the one condition variable, so the script's end notifies all of them and each checks its own
// done_.
std::mutex finish_mutex;
std::condition_variable finish_cv;

}  // namespace

PeerConnection::~PeerConnection() {
  Close();
}

PeerConnection::PeerConnection(PeerConnection&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
  // Exactly one object may own the descriptor; otherwise the destructor of the moved-from one
  // would close it under the new owner.
  other.fd_ = -1;
}

PeerConnection& PeerConnection::operator=(PeerConnection&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    Close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

std::string PeerConnection::LocalIP() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return AddressOf(a);
}

int PeerConnection::LocalPort() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return PortOf(a);
}

std::string PeerConnection::RemoteIP() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return AddressOf(a);
}

int PeerConnection::RemotePort() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return PortOf(a);
}

void PeerConnection::Send(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, and so into a PeerFailure,
    // instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw PeerFailure("peer: send failed: " + std::string(std::strerror(errno)));
    sent += static_cast<size_t>(n);
  }
}

// Uses up pending_ first and asks recv only for what is missing: with n = 10 and 4 bytes pending,
// it receives at most 6. On failure the bytes already taken are gone from the connection and
// appear only in the message.
std::string PeerConnection::ReadExactly(size_t n, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string out;
  size_t take = std::min(n, pending_.size());
  out = pending_.substr(0, take);
  pending_.erase(0, take);
  char buf[65536];
  while (out.size() < n) {
    if (!WaitReadable(fd_, deadline))
      throw PeerFailure("peer: timed out after receiving \"" + Printable(out) + "\"");
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0)
      throw PeerFailure("peer: connection closed after receiving \"" + Printable(out) + "\"");
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Returns the line with its line feed. If "USER a\r\nPA" has arrived, the result is "USER a\r\n"
// and "PA" stays pending. After a timeout the partial line stays pending too.
std::string PeerConnection::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    if (!WaitReadable(fd_, deadline))
      throw PeerFailure("peer: timed out waiting for a line; have \"" + Printable(pending_) + "\"");
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0)
      throw PeerFailure("peer: connection closed waiting for a line; have \"" +
                        Printable(pending_) + "\"");
    pending_.append(buf, static_cast<size_t>(r));
  }
}

// Reads just as many bytes as expected, so surplus bytes go unnoticed here and are left for the
// next read.
void PeerConnection::Expect(std::string_view bytes, std::chrono::milliseconds limit) {
  std::string got;
  try {
    got = ReadExactly(bytes.size(), limit);
  } catch (const PeerFailure& e) {
    throw PeerFailure("peer: expected \"" + Printable(bytes) + "\"; " + e.what());
  }
  if (got != bytes)
    throw PeerFailure("peer: expected \"" + Printable(bytes) + "\" but received \"" +
                      Printable(got) + "\"");
}

// `line` comes without its ending; the received one must end in CR LF, and a bare line feed fails.
void PeerConnection::ExpectLine(std::string_view line, std::chrono::milliseconds limit) {
  std::string got;
  try {
    got = ReadLine(limit);
  } catch (const PeerFailure& e) {
    throw PeerFailure("peer: expected line \"" + Printable(line) + "\"; " + e.what());
  }
  if (got != std::string(line) + "\r\n")
    throw PeerFailure("peer: expected line \"" + Printable(line) + "\\r\\n\" but received \"" +
                      Printable(got) + "\"");
}

std::string PeerConnection::ReadHeaderBlock(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string block;
  for (;;) {
    // The limit covers the whole block, not each line. Lines already pending are returned even
    // with no time left, and body bytes after the empty line stay pending.
    std::string line = ReadLine(std::chrono::milliseconds(RemainingMs(deadline)));
    block += line;
    if (line == "\r\n" || line == "\n") return block;
  }
}

std::string PeerConnection::ReadUntilClosed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string out = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  pending_.clear();
  char buf[65536];
  for (;;) {
    if (!WaitReadable(fd_, deadline))
      throw PeerFailure("peer: timed out waiting for the close after \"" +
                        Printable(out.substr(0, 200)) + "\"");
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    // A reset counts as a close as well; only a timeout throws.
    if (r <= 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

// True only when the close comes with nothing before it. Bytes that did arrive are consumed and
// dropped.
bool PeerConnection::WaitClosed(std::chrono::milliseconds limit) {
  try {
    return ReadUntilClosed(limit).empty();
  } catch (const PeerFailure&) {
    return false;
  }
}

// Sends until `limit` is reached or the other side stops taking data. The send timeout makes a
// send that gets nothing through for five seconds return, which ends the loop instead of blocking
// forever. `unit` must not be empty, or the block would never fill. The result may pass `limit` by
// less than one block and counts what the kernel accepted, not what the other side read.
size_t PeerConnection::Flood(std::string_view unit, size_t limit) {
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string block;
  while (block.size() < 65536) block += unit;
  size_t sent = 0;
  while (sent < limit) {
    ssize_t n = ::send(fd_, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Half-close: the other side reads an end of input, while this side can still receive.
void PeerConnection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void PeerConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, or the destructor after it, do nothing.
  fd_ = -1;
}

void PeerConnection::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

ScriptedPeer::ScriptedPeer(Script script, int port)
    : ScriptedPeer("127.0.0.1", port, std::move(script)) {}

ScriptedPeer::ScriptedPeer(const std::string& ip, int port, Script script) : ip_(ip) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (!MakeSocketAddress(ip, port, a, len)) throw std::runtime_error("peer: bad address " + ip);
  listener_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 8) != 0)
    throw std::runtime_error("peer: cannot listen on " + ip);
  // With port 0 the kernel picks one, so the real number is read back. This happens before the
  // thread starts, so the script can already use it.
  len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = PortOf(a);
  // The socket already listens here, so a client may connect as soon as the constructor returns,
  // even if the script has not reached Accept. The thread keeps `this`, so the object must stay
  // where it is.
  thread_ = std::thread([this, script = std::move(script)] {
    try {
      script(*this);
    } catch (const std::exception& e) {
      std::lock_guard lock(finish_mutex);
      failure_ = e.what();
    }
    std::lock_guard lock(finish_mutex);
    done_ = true;
    finish_cv.notify_all();
  });
}

ScriptedPeer::~ScriptedPeer() {
  // The script may still be using the listener, so it is joined before the descriptor is closed. A
  // failure not fetched by an earlier Finish is dropped here.
  Finish(20s);
  if (listener_ >= 0) ::close(listener_);
}

PeerConnection ScriptedPeer::Accept(std::chrono::milliseconds limit) {
  if (!WaitReadable(listener_, Clock::now() + limit))
    throw PeerFailure("peer: nobody connected within the limit");
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) throw PeerFailure("peer: accept failed");
  return PeerConnection(fd);
}

bool ScriptedPeer::NoConnection(std::chrono::milliseconds limit) {
  // Only polls: a connection that did arrive stays queued for Accept. A true result takes the full
  // limit.
  return !WaitReadable(listener_, Clock::now() + limit);
}

PeerConnection ScriptedPeer::Connect(const std::string& ip, int port, const std::string& from_ip) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (!MakeSocketAddress(ip, port, a, len)) throw PeerFailure("peer: bad address " + ip);
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage local{};
  socklen_t local_len = 0;
  // Port 0 fixes only the source address and leaves the source port to the kernel.
  if (!from_ip.empty() && (!MakeSocketAddress(from_ip, 0, local, local_len) ||
                           ::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0)) {
    ::close(fd);
    throw PeerFailure("peer: cannot bind to " + from_ip);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    throw PeerFailure("peer: cannot connect to " + ip + ":" + std::to_string(port));
  }
  return PeerConnection(fd);
}

// The first call joins the thread; later ones just return the stored failure, which is empty when
// the script succeeded.
std::string ScriptedPeer::Finish(std::chrono::milliseconds limit) {
  if (joined_) return failure_;
  std::unique_lock lock(finish_mutex);
  if (!finish_cv.wait_for(lock, limit, [this] { return done_; })) {
    // The script is stuck: its own waits are bounded, so it will end; report it now.
    lock.unlock();
    // This can wait past `limit`. The lock is released first because the script's thread needs it
    // to record its end. After the join, failure_ can be read without it.
    thread_.join();
    joined_ = true;
    return "peer: script did not finish within the limit; " + failure_;
  }
  lock.unlock();
  thread_.join();
  joined_ = true;
  return failure_;
}

SilentListener::SilentListener(const std::string& ip, int port) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (!MakeSocketAddress(ip, port, a, len)) throw std::runtime_error("silent: bad address " + ip);
  listener_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Backlog 0: the queue holds one connection, which is never accepted.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 0) != 0)
    throw std::runtime_error("silent: cannot listen on " + ip);
  socklen_t bound_len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &bound_len);
  port_ = PortOf(a);
  // Connect until one connect stays pending: from then on the queue is full.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Kept open until the destructor, since closing the fillers could make room in the queue.
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) continue;
    if (errno != EINPROGRESS) throw std::runtime_error("silent: cannot fill the queue");
    pollfd p{fd, POLLOUT, 0};
    // No result within 300 ms means the handshake was not answered, so the queue is full and later
    // clients will hang in the same way. Otherwise this filler was taken in and the next one is
    // tried.
    if (::poll(&p, 1, 300) == 0) return;
  }
  throw std::runtime_error("silent: the queue never filled");
}

SilentListener::~SilentListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

// A colon selects IPv6. Only literals are accepted, never host names, so no lookup can happen;
// anything else returns false.
bool MakeSocketAddress(const std::string& ip, int port, sockaddr_storage& out, socklen_t& length) {
  out = {};
  if (ip.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof a;
    return ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) == 1;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  length = sizeof a;
  return ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1;
}

void Pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

// Cuts the data into very uneven pieces, so that a receiver cannot rely on where a read ends. The
// sizes run 1, 4100, 32793, 233644; the next would exceed 300000, so it pauses and goes on with
// 13, 4184, 33381, 237760. The last piece is cut to what remains, and empty input sends nothing.
void SendInPieces(PeerConnection& c, std::string_view bytes) {
  size_t piece = 1;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(piece, bytes.size() - at);
    c.Send(bytes.substr(at, n));
    at += n;
    piece = piece * 7 + 4093;
    if (piece > 300000) {
      piece = 13;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

}  // namespace testing_support
