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

// A literal address of `family` (or empty for any address) as a socket address; false for
// anything else.
bool MakeAddress(int family, const std::string& ip, int32_t port, sockaddr_storage& out,
                 socklen_t& length) {
  out = {};
  const auto port_bytes = htons(static_cast<uint16_t>(port));
  if (family == AF_INET6) {
    auto& address = reinterpret_cast<sockaddr_in6&>(out);
    address.sin6_family = AF_INET6;
    address.sin6_port = port_bytes;
    length = sizeof address;
    if (ip.empty()) {
      address.sin6_addr = in6addr_any;
      return true;
    }
    return TIdStack::IsIPv6Literal(ip) &&
           ::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr) == 1;
  }
  auto& address = reinterpret_cast<sockaddr_in&>(out);
  address.sin_family = AF_INET;
  address.sin_port = port_bytes;
  length = sizeof address;
  if (ip.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  // Strictly four decimal parts: the system's parser would also take "127.1" or "0x7f.1".
  return TIdStack::IsDottedIPv4(ip) && ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1;
}

// The address of either family as text, with its port.
void AddressOf(const sockaddr_storage& address, std::string& ip, int32_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  }
  ip = text;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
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

}  // namespace

TIdSocketHandle::~TIdSocketHandle() {
  if (handle_ >= 0) ::close(handle_);
}

void TIdSocketHandle::OpenSocket(int family) {
  int fd =
      ::socket(family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Failed();
    throw EIdInvalidSocket(std::string(IdResourceStrings::RSCannotAllocateSocket));
  }
  if (handle_ >= 0) ::close(handle_);
  handle_ = fd;
  family_ = family == AF_INET6 ? AF_INET6 : AF_INET;
}

void TIdSocketHandle::BindSocket() {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!MakeAddress(family_, IP, Port, address, length)) {
    // Only literal local addresses of the socket's family are bound; anything else cannot be
    // assigned.
    TIdStack::SetLastError(WsaError::AddressNotAvailable);
    RaiseLast();
  }
  if (::bind(handle_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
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

int TIdSocketHandle::ConnectSocket(int family) {
  if (family != family_) {
    TIdStack::SetLastError(WsaError::AddressFamilyNotSupported);
    return -1;
  }
  int started = StartConnect();
  if (started <= 0) return started;
  // The connect goes on in the background; wait for its outcome.
  pollfd p{handle_, POLLOUT, 0};
  int r;
  do r = ::poll(&p, 1, -1);
  while (r < 0 && errno == EINTR);
  if (r < 0) return Failed();
  return FinishConnect();
}

int TIdSocketHandle::StartConnect() {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!MakeAddress(family_, remote_ip_, remote_port_, address, length) || remote_ip_.empty()) {
    TIdStack::SetLastError(WsaError::AddressNotAvailable);
    return -1;
  }
  if (!SetBlocking(handle_, false)) return Failed();
  if (::connect(handle_, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    if (!SetBlocking(handle_, true)) return Failed();
    RefreshLocal();
    RefreshRemote();
    return 0;
  }
  if (errno == EINPROGRESS || errno == EINTR) return 1;
  return Failed();
}

int TIdSocketHandle::FinishConnect() {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Failed();
  // A reset can only end a connection that was made: the peer accepted and reset it before we
  // looked. That is a connected socket whose first read or write finds it closed, as it is after
  // a blocking connect.
  if (error != 0 && error != ECONNRESET) {
    errno = error;
    return Failed();
  }
  if (!SetBlocking(handle_, true)) return Failed();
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
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  family_ = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                    local.ss_family == AF_INET6
                ? AF_INET6
                : AF_INET;
  RefreshLocal();
  RefreshRemote();
}

void TIdSocketHandle::CloseRaw(int socket) {
  if (socket >= 0) ::close(socket);
}

void TIdSocketHandle::TakeOver(TIdSocketHandle& other) {
  if (&other == this) return;
  handle_ = other.handle_;
  family_ = other.family_;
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

int TIdSocketHandle::SpliceToPipe(int pipe_fd, int size, bool& pipe_refused) {
  pipe_refused = false;
  ssize_t n;
  do
    n = ::splice(handle_, nullptr, pipe_fd, nullptr, static_cast<size_t>(size < 0 ? 0 : size),
                 SPLICE_F_MOVE);
  while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int>(n);
  switch (errno) {
    case EPIPE:
    case EBADF:
    case EINVAL:
    case ESPIPE:
    case ENOSYS:
    case EOPNOTSUPP:
      // A connected socket does not fail a read this way: these come from the pipe's side.
      pipe_refused = true;
      return -1;
    default:
      return Failed();
  }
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
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    AddressOf(address, IP, Port);
}

void TIdSocketHandle::RefreshRemote() {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    AddressOf(address, remote_ip_, remote_port_);
}
