#pragma once
// A loopback server for the fuzz targets that read from a connection: every connection made to it
// is sent the current input and then half-closed, so the code under test reads exactly those
// bytes and then sees the peer's close. One thread serves the whole run; the accepted sockets are
// aborted (reset, no TIME_WAIT) at the end of each input so a long run does not use up ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuzz {

class LoopbackServer {
 public:
  static LoopbackServer& Instance() {
    static LoopbackServer* server = new LoopbackServer();  // lives for the whole process
    return *server;
  }

  int Port() const { return port_; }

  // The bytes the next connections are sent.
  void SetInput(const uint8_t* data, size_t size) {
    std::lock_guard lock(mutex_);
    input_.assign(reinterpret_cast<const char*>(data), size);
  }

  // Aborts every connection accepted so far.
  void EndInput() {
    std::vector<int> fds;
    {
      std::lock_guard lock(mutex_);
      fds.swap(accepted_);
    }
    for (int fd : fds) Abort(fd);
  }

 private:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(listener_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  static void Abort(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  void Serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string data;
      {
        std::lock_guard lock(mutex_);
        data = input_;
        accepted_.push_back(fd);
      }
      // The inputs are small enough for the socket's send buffer; a failed send only means the
      // client has gone already.
      size_t sent = 0;
      while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string input_;
  std::vector<int> accepted_;
};

// Serves one input for the length of a scope.
class ServedInput {
 public:
  ServedInput(const uint8_t* data, size_t size) { LoopbackServer::Instance().SetInput(data, size); }
  ~ServedInput() { LoopbackServer::Instance().EndInput(); }
  int Port() const { return LoopbackServer::Instance().Port(); }
};

}  // namespace fuzz
