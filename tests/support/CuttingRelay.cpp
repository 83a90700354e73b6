/*
 * Both relays listen on loopback and give each client its own thread, started by an acceptor
 * thread. For plain TCP that thread is a Pump, which moves bytes between two sockets until a side
 * closes, the planned cut falls due or `stop_` is set. For FTP it reads the control connection by
 * lines, and each PORT command or 227 reply opens a fresh listener whose own thread runs the Pump.
 * Waits are polls of 50 ms, so `stop_` is noticed soon. The destructors depend on order: set
 * `stop_`, join the acceptor, then join the threads it started.
 */
#include "CuttingRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>

namespace testing_support {

namespace {

// A listener on 127.0.0.1 at a free port.
int Listen(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The port is still 0 from the zeroed struct, so bind picks a free one and getsockname writes it
  // back into `a`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A blocked send gives up after a while, so a client that stopped reading cannot hold a test.
void BoundSends(int fd) {
  // Once the 10 seconds are over send returns -1, which SendAll reports as false, and the loop
  // that was forwarding ends.
  timeval t{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

int ConnectTo(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  BoundSends(fd);
  return fd;
}

// Waits for a connection while `stop` is not set; -1 when none came within the limit.
int AcceptOne(int listener, const std::atomic<bool>& stop,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    // The short poll, not `limit`, sets how late a change of `stop` is seen. A failed accept just
    // leads to another round.
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        BoundSends(fd);
        return fd;
      }
    }
  }
  return -1;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void ResetAndClose(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Forwards between `client` and `server` until either side closes, cutting the server's bytes
// as `cut` says; closes both. `on_request`, when given, gets the client's first header block as
// soon as it is complete.
void Pump(int client, int server, std::optional<Cut> cut, const std::atomic<bool>& stop,
          const std::function<void(const std::string&)>& on_request) {
  size_t down = 0;
  bool silent = false;
  // Without a callback the request counts as done from the start, so nothing is collected and the
  // empty function is never called.
  bool request_done = !on_request;
  std::string request;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // Tested before any read, so a cut with `after` 0 in close or reset mode ends both connections
    // before a byte has passed in either direction.
    if (cut && !silent && down >= cut->after) {
      if (cut->mode == CutMode::kClose) {
        ::close(client);
        ::close(server);
        return;
      }
      if (cut->mode == CutMode::kReset) {
        ResetAndClose(client);
        ::close(server);
        return;
      }
      // Silence: nothing moves any more, and both connections stay until the client gives up.
      silent = true;
    }
    if (stop) break;
    // In silence the server's data is no longer asked for, but the client stays watched, since its
    // closing ends the loop. Poll reports hang-ups even for an empty event set, hence the second
    // test of `silent` below.
    pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(silent ? 0 : POLLIN), 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    // Any event leads to recv, not only POLLIN: after a hang-up or an error recv returns 0 or less
    // and the loop ends.
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      if (!silent) {
        if (!request_done) {
          request.append(buffer.data(), static_cast<size_t>(n));
          // The whole text so far is searched because the empty line may be split over two reads.
          // For "GET / HTTP/1.0\r\n\r\nabc" `end` is 14, so 18 bytes are kept for the callback,
          // while all 21 go to the server.
          const size_t end = request.find("\r\n\r\n");
          if (end != std::string::npos) {
            request.resize(end + 4);
            request_done = true;
            on_request(request);
          }
        }
        if (!SendAll(server, buffer.data(), static_cast<size_t>(n))) break;
      }
    }
    if (!silent && p[1].revents != 0) {
      size_t want = buffer.size();
      // Reading no more than what is left makes the cut exact: with `after` 100000 a full first
      // read takes 65536 bytes and the next at most 34464. The difference cannot be 0 here, as the
      // test at the top of the loop has then already returned or set `silent`.
      if (cut) want = std::min(want, cut->after - down);
      const ssize_t n = ::recv(server, buffer.data(), want, 0);
      if (n <= 0) break;
      if (!SendAll(client, buffer.data(), static_cast<size_t>(n))) break;
      down += static_cast<size_t>(n);
    }
  }
  ::close(client);
  ::close(server);
}

// The numbers of "h1,h2,h3,h4,p1,p2" after `from`; the port, or -1.
int PortOfAddressList(const std::string& text, size_t from) {
  int values[6];
  // Searching from npos finds nothing, so a reply without a parenthesis gives -1 too.
  const size_t start = text.find_first_of("0123456789", from);
  if (start == std::string::npos ||
      std::sscanf(text.c_str() + start, "%d,%d,%d,%d,%d,%d", &values[0], &values[1], &values[2],
                  &values[3], &values[4], &values[5]) != 6)
    return -1;
  // The port comes as high and low byte: "195,80" is 195 * 256 + 80 = 50000. AddressList does the
  // reverse.
  return values[4] * 256 + values[5];
}

std::string AddressList(int port) {
  return "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

}  // namespace

CuttingRelay::CuttingRelay(const std::string& target_ip, int target_port, CutPlan plan)
    : target_ip_(target_ip), target_port_(target_port), plan_(std::move(plan)) {
  listener_ = Listen(port_);
  // Started last, because AcceptLoop reads `listener_` at once; Port() is valid as soon as the
  // constructor returns.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

CuttingRelay::~CuttingRelay() {
  stop_ = true;
  acceptor_.join();
  // Only the acceptor adds to `threads_`, so after its join the vector no longer changes and needs
  // no lock.
  for (std::thread& t : threads_) t.join();
  ::close(listener_);
}

void CuttingRelay::AcceptLoop() {
  // `n` counts accepted clients, so one whose connection to the target failed has used up its
  // entry of the plan as well.
  for (size_t n = 0; !stop_; ++n) {
    const int client = AcceptOne(listener_, stop_, std::chrono::hours(1));
    if (client < 0) return;
    const int server = ConnectTo(target_ip_, target_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    const std::optional<Cut> cut = n < plan_.size() ? plan_[n] : std::nullopt;
    threads_.emplace_back([this, client, server, cut] {
      Pump(client, server, cut, stop_, [this](const std::string& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      });
    });
  }
}

std::vector<std::string> CuttingRelay::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

FtpCuttingRelay::FtpCuttingRelay(int server_port, CutPlan data_cuts)
    : server_port_(server_port), data_cuts_(std::move(data_cuts)) {
  listener_ = Listen(port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FtpCuttingRelay::~FtpCuttingRelay() {
  stop_ = true;
  acceptor_.join();
  // Data threads are added by control threads: join until none is left.
  for (;;) {
    // Each thread is taken out under the lock but joined without it, since a control thread needs
    // `mutex_` to record commands and add data threads; holding it here would deadlock. An empty
    // list proves the end, because every thread taken earlier has been joined and can add nothing
    // more.
    std::thread t;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) break;
      t = std::move(threads_.back());
      threads_.pop_back();
    }
    t.join();
  }
  ::close(listener_);
}

std::vector<std::string> FtpCuttingRelay::Commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

// The count runs over all control connections and advances when a PORT or 227 line is handled, so
// a data connection that never comes still uses its entry.
std::optional<Cut> FtpCuttingRelay::NextDataCut() {
  std::lock_guard lock(mutex_);
  const size_t n = data_count_++;
  return n < data_cuts_.size() ? data_cuts_[n] : std::nullopt;
}

void FtpCuttingRelay::AcceptLoop() {
  while (!stop_) {
    const int client = AcceptOne(listener_, stop_, std::chrono::hours(1));
    if (client < 0) return;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, client] { Control(client); });
  }
}

void FtpCuttingRelay::Control(int client) {
  const int server = ConnectTo("127.0.0.1", server_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  // A data connection routed through this relay: accepted on `listener`, joined to a connection to
  // `port`, with the server's bytes cut as planned.
  const auto route = [this](int listener, int port, bool passive) {
    // NextDataCut locks `mutex_` itself, and a std::mutex cannot be locked twice by one thread, so
    // it must run before the lock below.
    const std::optional<Cut> cut = NextDataCut();
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, listener, port, passive, cut] {
      // The thread owns `listener` and serves one connection with it; it is closed after the first
      // accept or when the wait has failed.
      const int accepted = AcceptOne(listener, stop_);
      ::close(listener);
      if (accepted < 0) return;
      const int other = ConnectTo("127.0.0.1", port);
      if (other < 0) {
        ::close(accepted);
        return;
      }
      // Passive: the client came to us and the server's port is joined; active: the server came
      // and the client's listener is joined. Either way the server's bytes are cut.
      if (passive)
        Pump(accepted, other, cut, stop_, {});
      else
        Pump(other, accepted, cut, stop_, {});
    });
  };
  std::string from_client, from_server;
  char buffer[4096];
  bool open = true;
  while (open && !stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int side = 0; side < 2 && open; ++side) {
      if (p[side].revents == 0) continue;
      const ssize_t n = ::recv(p[side].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      // One read may bring half a line or several, so each side keeps its unfinished rest until
      // the newline arrives.
      std::string& pending = side == 0 ? from_client : from_server;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        if (side == 0) {
          {
            std::lock_guard lock(mutex_);
            commands_.push_back(line.substr(0, line.find_first_of("\r\n")));
          }
          if (line.size() > 5 &&
              (line.compare(0, 5, "PORT ") == 0 || line.compare(0, 5, "port ") == 0)) {
            const int client_port = PortOfAddressList(line, 5);
            int own = 0;
            // Already listening before the rewritten line is sent, so a peer that connects at once
            // waits in the backlog even if the data thread has not reached accept.
            const int listener = Listen(own);
            route(listener, client_port, false);
            line = "PORT " + AddressList(own) + "\r\n";
          }
          if (!SendAll(server, line.data(), line.size())) open = false;
        } else {
          if (line.compare(0, 4, "227 ") == 0) {
            const int server_data = PortOfAddressList(line, line.find('('));
            int own = 0;
            const int listener = Listen(own);
            route(listener, server_data, true);
            line = "227 Entering Passive Mode (" + AddressList(own) + ").\r\n";
          }
          if (!SendAll(client, line.data(), line.size())) open = false;
        }
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace testing_support
