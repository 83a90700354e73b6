/*
 * Stands in for systemd by binding a datagram socket in the file system and handing out one
 * message per Receive call.
 */
#include "NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace testing_support {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // The last byte is left out of the copy and stays 0 from the initialiser.
  std::strncpy(name.sun_path, path_.c_str(), sizeof name.sun_path - 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0)
    throw std::runtime_error("cannot bind " + path_);
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
}

std::string NotifySocket::Receive(std::chrono::milliseconds limit) {
  pollfd ready{fd_, POLLIN, 0};
  // poll gives 0 at the time limit and -1 on error; both read as no message.
  if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return "";
  char message[512];
  const ssize_t n = ::recv(fd_, message, sizeof message, 0);
  return n > 0 ? std::string(message, static_cast<size_t>(n)) : "";
}

}  // namespace testing_support
