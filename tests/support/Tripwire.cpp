/*
 * Holds two listening sockets and accepts on neither, so a connection that reaches one waits in
 * its queue and makes it readable to poll().
 */
#include "Tripwire.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "ScriptedPeer.h"

namespace testing_support {

Tripwire::Tripwire() {
  // IPv4 goes first: port 0 lets the kernel choose, and Listen() stores the choice in port_ for
  // IPv6 to reuse.
  v4_ = Listen(AF_INET, 0);
  v6_ = Listen(AF_INET6, port_);
}

Tripwire::~Tripwire() {
  ::close(v4_);
  ::close(v6_);
}

bool Tripwire::Touched() const {
  pollfd p[2] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
  // The zero timeout makes this a look at the present moment, without waiting.
  return ::poll(p, 2, 0) > 0;
}

int Tripwire::Listen(int family, int port) {
  sockaddr_storage a{};
  socklen_t length = 0;
  if (!MakeSocketAddress(family == AF_INET ? "127.0.0.1" : "::1", port, a, length))
    throw std::runtime_error("tripwire: no address");
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    throw std::runtime_error("tripwire: cannot listen");
  port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) : port_;
  return fd;
}

}  // namespace testing_support
