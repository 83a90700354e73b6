// Streams 1 GiB over loopback twice: once through a connection's ReadToStream into a memory
// stream that is copied out and rewound at every work event (as the relay does), once through a
// plain read/write loop. Prints both throughputs and their ratio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rtl/Classes.h"
#include "transport/IdTCPClient.h"

namespace {

// Both measurements compare the bytes they moved with this count and end the program on a
// mismatch, so a run cut short yields no throughput.
constexpr int64_t kTotal = int64_t{1} << 30;

// A listener on loopback whose one connection receives kTotal bytes and is then closed.
struct Sender {
  int listener = -1;
  int port = 0;
  std::thread thread;

  // The port is left at 0 for the kernel to pick and then read back. Listening starts before the
  // thread does, so a client may connect as soon as the constructor returns: the backlog holds the
  // connection until accept takes it.
  Sender() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      int fd = ::accept(listener, nullptr, nullptr);
      std::vector<char> block(256 * 1024, 'x');
      int64_t left = kTotal;
      while (left > 0) {
        ssize_t n =
            ::send(fd, block.data(), static_cast<size_t>(std::min<int64_t>(left, block.size())),
                   MSG_NOSIGNAL);
        // A short send only lowers the remainder. With MSG_NOSIGNAL a client that has gone shows
        // up here as an error instead of a SIGPIPE that would end the process.
        if (n <= 0) break;
        left -= n;
      }
      ::close(fd);
    });
  }
  // The join waits for accept and the whole send, so each Sender needs one client to connect to
  // it.
  ~Sender() {
    thread.join();
    ::close(listener);
  }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ThroughReadToStream(int sink) {
  Sender sender;
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = sender.port;
  TMemoryStream stream;
  int64_t relayed = 0;
  auto relay = [&] {
    // The position is the number of bytes received since the last rewind. With 32768 staged, that
    // many are written and counted, and the next data overwrites them from offset 0, so the stream
    // need not hold the full 1 GiB.
    const int64_t staged = stream.Position();
    if (staged > 0 && ::write(sink, stream.MemoryPrefix(staged), static_cast<size_t>(staged)) < 0)
      std::perror("write");
    relayed += staged;
    stream.SetPosition(0);
  };
  client.OnWork = [&](TComponent*, TWorkMode, int64_t) { relay(); };
  client.OnWorkEnd = [&](TComponent*, TWorkMode) { relay(); };
  const auto start = std::chrono::steady_clock::now();
  client.OpenConnection();
  client.ReadToStream(stream, -1, true);
  // Picks up bytes staged after the last work event; if that event already rewound the stream,
  // this adds 0.
  relay();
  const double seconds = Seconds(start);
  if (relayed != kTotal) {
    std::fprintf(stderr, "ReadToStream relayed %lld bytes\n", static_cast<long long>(relayed));
    std::exit(1);
  }
  return seconds;
}

double ThroughPlainLoop(int sink) {
  Sender sender;
  // As in the other measurement, the clock starts once the sender listens and includes the
  // connect.
  const auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(sender.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::vector<char> block(32768);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    // Zero is the sender's close; a read error also ends the loop and is caught by the total
    // below.
    if (n <= 0) break;
    if (::write(sink, block.data(), static_cast<size_t>(n)) < 0) std::perror("write");
    total += n;
  }
  ::close(fd);
  const double seconds = Seconds(start);
  if (total != kTotal) {
    std::fprintf(stderr, "plain loop moved %lld bytes\n", static_cast<long long>(total));
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const double mib = static_cast<double>(kTotal) / (1024.0 * 1024.0);
  // Each way runs twice; the better run counts, so a cold start does not decide.
  double ours = 1e9, plain = 1e9;
  for (int round = 0; round < 2; ++round) {
    ours = std::min(ours, ThroughReadToStream(sink));
    plain = std::min(plain, ThroughPlainLoop(sink));
  }
  std::printf("ReadToStream: %.0f MiB/s\n", mib / ours);
  std::printf("plain loop:   %.0f MiB/s\n", mib / plain);
  // The size cancels out, leaving the inverse ratio of the times: 0.5 s plain against 0.625 s
  // gives 0.80, and below 1 ReadToStream is the slower.
  std::printf("ratio (ReadToStream / plain): %.2f\n", plain / ours);
  ::close(sink);
  return 0;
}
