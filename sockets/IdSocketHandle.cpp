#include "sockets/IdSocketHandle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "sockets/IdAntiFreeze.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"

namespace {

// Records errno as the thread's last socket error and returns -1, the failure result.
int Failed() {
  TIdStack::SetLastError(TIdStack::TranslateErrno(errno));
  return -1;
}

[[noreturn]] void RaiseLast() {
  TIdStack::RaiseSocketFailure(TIdStack::LastError());
}

// A dotted address (or empty for any address) as a socket address; false for anything else.
bool MakeAddress(const std::string& ip, int32_t port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (ip.empty()) {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (!TIdStack::IsDottedIPv4(ip)) return false;
  uint32_t value = 0;
  uint32_t part = 0;
  for (char c : ip) {
    if (c == '.') {
      value = (value << 8) | part;
      part = 0;
    } else {
      part = part * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  out.sin_addr.s_addr = htonl((value << 8) | part);
  return true;
}

std::string DottedOf(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// One poll of the descriptor for `events`; EINTR restarts the wait for what is left of it.
bool PollOnce(int fd, int timeout_ms, short events = POLLIN) {
  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeout_ms < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeout_ms);
  int wait = unlimited ? -1 : timeout_ms;
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (r == 0) return false;
    if (errno != EINTR) {
      Failed();
      RaiseLast();
    }
    if (!unlimited) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
  }
}

// Waits for a connect in progress: 0 when it succeeded, -1 with errno set when it failed or when
// timeout_ms (negative: no limit) passed first (ETIMEDOUT).
int WaitConnected(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error != 0) {
      errno = error;
      return -1;
    }
    return 0;
  }
}

}  // namespace

TIdSocketHandle::~TIdSocketHandle() {
  if (handle_ >= 0) ::close(handle_);
}

void TIdSocketHandle::OpenSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Failed();
    throw EIdInvalidSocket(std::string(IdResourceStrings::RSCannotAllocateSocket));
  }
  if (handle_ >= 0) ::close(handle_);
  handle_ = fd;
}

void TIdSocketHandle::BindSocket() {
  sockaddr_in address;
  if (!MakeAddress(IP, Port, address)) {
    // Only dotted local addresses are bound; anything else cannot be assigned.
    TIdStack::SetLastError(WsaError::AddressNotAvailable);
    RaiseLast();
  }
  if (::bind(handle_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Failed();
    if (TIdStack::LastError() == WsaError::AddressInUse)
      throw EIdCouldNotBindSocket(std::string(IdResourceStrings::RSCouldNotBindSocket));
    RaiseLast();
  }
  RefreshLocal();
}

void TIdSocketHandle::SetRemote(const std::string& ip, int32_t port) {
  remote_ip_ = ip;
  remote_port_ = port;
}

int TIdSocketHandle::ConnectSocket(int family, int timeout_ms) {
  sockaddr_in address;
  if (family != AF_INET) {
    TIdStack::SetLastError(10047);
    return -1;
  }
  if (!MakeAddress(remote_ip_, remote_port_, address) || remote_ip_.empty()) {
    TIdStack::SetLastError(WsaError::AddressNotAvailable);
    return -1;
  }
  // With a bound the connect runs without blocking, and the wait for its outcome is the bound.
  const bool bounded = timeout_ms >= 0;
  const int flags = bounded ? ::fcntl(handle_, F_GETFL) : 0;
  if (bounded && (flags < 0 || ::fcntl(handle_, F_SETFL, flags | O_NONBLOCK) != 0)) return Failed();
  int result = ::connect(handle_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result != 0 && (errno == EINTR || (bounded && errno == EINPROGRESS))) {
    // The connect goes on in the background; wait for its outcome.
    result = WaitConnected(handle_, timeout_ms);
  }
  if (bounded) {
    const int saved = errno;
    ::fcntl(handle_, F_SETFL, flags);
    errno = saved;
  }
  if (result != 0) return Failed();
  RefreshLocal();
  RefreshRemote();
  return 0;
}

void TIdSocketHandle::SetOption(int level, int option, int value) {
  if (::setsockopt(handle_, level, option, &value, sizeof value) != 0) {
    Failed();
    RaiseLast();
  }
}

void TIdSocketHandle::ListenSocket(int backlog) {
  if (::listen(handle_, backlog) != 0) {
    Failed();
    RaiseLast();
  }
}

void TIdSocketHandle::AcceptFrom(int listening_socket) {
  int fd;
  do fd = ::accept4(listening_socket, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Failed();
    RaiseLast();
  }
  // The listening socket is closed by its owner, not here.
  handle_ = fd;
  RefreshLocal();
  RefreshRemote();
}

void TIdSocketHandle::CloseRaw(int socket) {
  if (socket >= 0) ::close(socket);
}

void TIdSocketHandle::TakeOver(TIdSocketHandle& other) {
  if (&other == this) return;
  handle_ = other.handle_;
  IP = std::move(other.IP);
  Port = other.Port;
  remote_ip_ = std::move(other.remote_ip_);
  remote_port_ = other.remote_port_;
  other.handle_ = -1;
  other.IP.clear();
  other.Port = 0;
  other.remote_ip_.clear();
  other.remote_port_ = 0;
}

bool TIdSocketHandle::WaitReadable(int timeout_ms) {
  return Wait(timeout_ms, POLLIN);
}

bool TIdSocketHandle::WaitWritable(int timeout_ms) {
  return Wait(timeout_ms, POLLOUT);
}

bool TIdSocketHandle::Wait(int timeout_ms, short events) {
  if (!IsOpen())
    throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
  const int slice = TIdAntiFreeze::WaitSlice();
  if (slice <= 0) return PollOnce(handle_, timeout_ms, events);
  // With an idle hook the wait goes in slices, and the hook gets a turn after each one.
  const bool unlimited = timeout_ms < 0;
  int remaining = timeout_ms;
  for (;;) {
    int wait = unlimited || slice < remaining ? slice : remaining;
    bool ready = PollOnce(handle_, wait, events);
    TIdAntiFreeze::DoProcess(!ready);
    if (ready) return true;
    if (!unlimited) {
      remaining -= wait;
      if (remaining <= 0) return false;
    }
    // A handler run by the hook may have closed the socket.
    if (!IsOpen())
      throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
  }
}

int TIdSocketHandle::ReceiveBytes(void* buffer, int size) {
  return Receive(buffer, size, 0);
}

int TIdSocketHandle::ReceiveBytesIfReady(void* buffer, int size) {
  return Receive(buffer, size, MSG_DONTWAIT);
}

int TIdSocketHandle::Receive(void* buffer, int size, int flags) {
  ssize_t n;
  do n = ::recv(handle_, buffer, static_cast<size_t>(size < 0 ? 0 : size), flags);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Failed();
  return static_cast<int>(n);
}

int TIdSocketHandle::SendBytes(const void* buffer, int size) {
  ssize_t n;
  do n = ::send(handle_, buffer, static_cast<size_t>(size < 0 ? 0 : size), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Failed();
  return static_cast<int>(n);
}

void TIdSocketHandle::SetNonBlocking(bool non_blocking) {
  const int flags = ::fcntl(handle_, F_GETFL);
  if (flags < 0) {
    Failed();
    RaiseLast();
  }
  const int wanted = non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted != flags && ::fcntl(handle_, F_SETFL, wanted) < 0) {
    Failed();
    RaiseLast();
  }
}

void TIdSocketHandle::ShutdownAndClose(bool reset_local) {
  if (handle_ >= 0) ::shutdown(handle_, SHUT_WR);
  ResetBinding(reset_local);
}

void TIdSocketHandle::ResetBinding(bool reset_local) {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  remote_ip_.clear();
  remote_port_ = 0;
  if (reset_local) {
    IP.clear();
    Port = 0;
  }
}

void TIdSocketHandle::RefreshLocal() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    IP = DottedOf(address);
    Port = ntohs(address.sin_port);
  }
}

void TIdSocketHandle::RefreshRemote() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    remote_ip_ = DottedOf(address);
    remote_port_ = ntohs(address.sin_port);
  }
}
