/*
 * Provides the socket the server accepts connections on, either bound here or inherited at the
 * start. Listen parses the address and goes to ListenUnix when it holds a path, otherwise to
 * ListenTcp. Both return a descriptor the caller owns, or close what they opened and raise
 * EIdException.
 */
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/FcgiListenAddress.h"
#include "host/FcgiListener.h"
#include "support/IdException.h"

namespace Fcgi {

namespace {

int ListenUnix(const std::string& address, const std::string& path) {
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // One byte must remain for the terminating zero, which the zeroed structure already holds.
  if (path.size() >= sizeof name.sun_path)
    throw EIdException(address + ": not a usable socket path");
  std::memcpy(name.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EIdException(address + ": " + std::strerror(errno));
  // A socket file left by a server that is gone is replaced; one that answers is in use.
  struct stat info {};
  // lstat does not follow a symbolic link, so only a socket at the path itself is removed. Any
  // other file stays and makes bind fail.
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool alive =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&name), sizeof name) == 0;
    if (probe >= 0) ::close(probe);
    if (!alive) ::unlink(path.c_str());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    // The folder is what is missing, not the socket the server was to make.
    const size_t slash = path.rfind('/');
    // For "/run/tarnwick/a.sock" the message names "/run/tarnwick". A slash at position 0 is left
    // out, as the root folder exists.
    if (error == ENOENT && slash != std::string::npos && slash > 0)
      throw EIdException(address + ": folder " + path.substr(0, slash) + ": " +
                         std::strerror(error));
    throw EIdException(address + ": " + std::strerror(error));
  }
  // Who may connect is decided by the folder the socket is in.
  ::chmod(path.c_str(), 0666);
  return fd;
}

int ListenTcp(const std::string& address, const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Numeric only: a name such as "localhost" is not resolved and is refused below.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr)
    throw EIdException(address + ": not unix:PATH, IPV4:PORT or [IPV6]:PORT");
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (found->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0)
      error = errno;
  }
  ::freeaddrinfo(found);
  // Raised only here, so that the address list is freed on the failing path too.
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    throw EIdException(address + ": " + std::strerror(error));
  }
  return fd;
}

}  // namespace

int Listen(const std::string& address, std::string& unix_path) {
  const TListenAddress parsed = ParseListenAddress(address);
  if (!parsed.UnixPath.empty()) {
    // `unix_path` is set after this succeeds; an exception leaves the caller's string as it was.
    const int fd = ListenUnix(address, parsed.UnixPath);
    unix_path = parsed.UnixPath;
    return fd;
  }
  const int fd = ListenTcp(address, parsed.Host, parsed.Port);
  unix_path.clear();
  return fd;
}

std::optional<int> InheritedListener(
    const std::function<const char*(const char* name)>& environment) {
  // getsockopt fails on a descriptor that is closed or no socket, which counts as not listening.
  const auto listening = [](int fd) {
    int accepting = 0;
    socklen_t length = sizeof accepting;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting;
  };
  const char* pid = environment("LISTEN_PID");
  const char* fds = environment("LISTEN_FDS");
  // The variables pass on to child processes, so LISTEN_PID must match: a child that inherited
  // them would otherwise claim a descriptor 3 not meant for it.
  if (pid != nullptr && fds != nullptr && std::string(fds) == "1" &&
      std::string(pid) == std::to_string(::getpid()) && listening(3)) {
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    return 3;
  }
  if (listening(0)) return 0;
  return std::nullopt;
}

}  // namespace Fcgi
