#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "host/FcgiUpgrade.h"
#include "support/IdException.h"

namespace Fcgi {

namespace {

// A descriptor's number as an option gives it: digits alone, and an open descriptor.
int DescriptorOf(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int fd = std::stoi(text);
  return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1;
}

std::string Error() {
  return std::strerror(errno);
}

// Writes `text` to `path` through a file beside it, so that a reader finds the old text or the
// new, never a part.
bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string next = path + ".new";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written && ::rename(next.c_str(), path.c_str()) == 0) return true;
  const int error = errno;
  ::unlink(next.c_str());
  errno = error;
  return false;
}

// sd_notify's datagram: "@" at the start names an abstract socket.
bool Notify(const std::string& path, const std::string& message) {
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  if (path.size() < 2 || path.size() >= sizeof name.sun_path ||
      (path[0] != '/' && path[0] != '@')) {
    errno = EINVAL;
    return false;
  }
  std::memcpy(name.sun_path, path.data(), path.size());
  if (path[0] == '@') name.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const bool sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&name),
                             length) == static_cast<ssize_t>(message.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  return sent;
}

}  // namespace

void HoldServerSignals() {
  sigset_t steering;
  sigemptyset(&steering);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR2}) sigaddset(&steering, signal);
  ::sigprocmask(SIG_BLOCK, &steering, nullptr);
}

std::string ProgramFile() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

int AdoptListener(const std::string& text) {
  const int fd = DescriptorOf(text);
  int accepting = 0;
  socklen_t length = sizeof accepting;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting)
    throw EIdException("--listen-fd " + text + ": not a listening socket");
  // Not for the programs this one starts, but the one it hands the socket to.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int AdoptReadyPipe(const std::string& text, std::string& error) {
  const int fd = DescriptorOf(text);
  if (fd < 0) {
    error = "--ready-fd " + text + ": not an open descriptor";
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void TellServing(const std::string& pid_file, const char* notify_socket, int ready_fd,
                 const std::function<void(const std::string& line)>& log) {
  const std::string pid = std::to_string(::getpid());
  if (!pid_file.empty() && !WriteWhole(pid_file, pid + "\n"))
    log("--pid-file " + pid_file + ": " + Error());
  // Told before the old server may end: systemd must never see the service without its main
  // process.
  if (notify_socket != nullptr && *notify_socket != '\0' &&
      !Notify(notify_socket, "MAINPID=" + pid + "\nREADY=1\n"))
    log("NOTIFY_SOCKET " + std::string(notify_socket) + ": " + Error());
  if (ready_fd >= 0) {
    const char serving = '1';
    if (::write(ready_fd, &serving, 1) != 1) log("--ready-fd: " + Error());
    ::close(ready_fd);
  }
}

void RemovePidFile(const std::string& pid_file) {
  if (pid_file.empty()) return;
  char text[32] = {};
  const int fd = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n > 0 && std::string(text, static_cast<size_t>(n)) == std::to_string(::getpid()) + "\n")
    ::unlink(pid_file.c_str());
}

}  // namespace Fcgi
