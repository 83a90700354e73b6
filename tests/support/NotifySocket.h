#pragma once
// What systemd's NOTIFY_SOCKET gets from a server (sd_notify's datagrams), for a test that
// listens in systemd's place.
#include <chrono>
#include <string>

namespace testing_support {

// What systemd's NOTIFY_SOCKET would get: one datagram at a time.
class NotifySocket {
 public:
  // Bound at `path`; throws when it cannot be.
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& Path() const { return path_; }
  // The next datagram, or "" when none came within `limit`.
  std::string Receive(std::chrono::milliseconds limit);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace testing_support
