/*
 * The client side builds FastCGI records as byte strings, sends them over a unix or TCP socket and
 * parses the answer. Fill appends what arrives to `buffer_`, TakeRecord cuts whole records off its
 * front, and CollectResponse joins their contents until the request's end record. The process side
 * forks the program with its socket handed over in the chosen way, and its constructor returns
 * only after a probe connection has succeeded. Children and descriptors are then read from /proc.
 * Time limits become steady-clock deadlines, so repeated waits share one budget.
 */
#include "FcgiClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ScriptedPeer.h"

namespace testing_support {

namespace fcgi {

// The header has 8 bytes: version, type, id, content length, padding length and a reserved zero,
// with the two-byte numbers high byte first. A content of 300 bytes gives the length bytes 1 and
// 44. The length field has 16 bits, so `content` must not exceed 65535 bytes.
std::string Record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding) {
  std::string out;
  out += '\x01';
  out += static_cast<char>(type);
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xff);
  out += static_cast<char>(content.size() >> 8);
  out += static_cast<char>(content.size() & 0xff);
  out += static_cast<char>(padding);
  out += '\0';
  out += content;
  out.append(padding, '\0');
  return out;
}

std::string NameValue(const std::string& name, const std::string& value) {
  std::string out;
  // Both lengths come before both strings. One below 128 takes a single byte; a longer one takes
  // four with the top bit set as the mark, so 300 becomes 80 00 01 2c in hex.
  for (size_t length : {name.size(), value.size()}) {
    if (length < 128) {
      out += static_cast<char>(length);
    } else {
      out += static_cast<char>((length >> 24) | 0x80);
      out += static_cast<char>((length >> 16) & 0xff);
      out += static_cast<char>((length >> 8) & 0xff);
      out += static_cast<char>(length & 0xff);
    }
  }
  return out + name + value;
}

std::string BeginRequest(uint16_t id, uint16_t role, bool keep_conn) {
  std::string body(8, '\0');
  body[0] = static_cast<char>(role >> 8);
  body[1] = static_cast<char>(role & 0xff);
  body[2] = keep_conn ? 1 : 0;
  return Record(kBeginRequest, id, body);
}

std::string Request(uint16_t id, const std::map<std::string, std::string>& params, bool keep_conn,
                    size_t piece) {
  std::string stream;
  for (const auto& [name, value] : params) stream += NameValue(name, value);
  std::string out = BeginRequest(id, 1, keep_conn);
  // Pieces are cut without regard to pairs, so a name or value may span two records and the server
  // has to join them: 25 bytes with `piece` 10 go out as 10, 10 and 5. `piece` must be above 0, or
  // the loop would not advance.
  for (size_t at = 0; at < stream.size(); at += piece)
    out += Record(kParams, id, stream.substr(at, piece));
  // An empty record ends its stream; without these two the server would keep waiting for more
  // parameters or input.
  out += Record(kParams, id, "");
  out += Record(kStdin, id, "");
  return out;
}

}  // namespace fcgi

namespace {

using Clock = std::chrono::steady_clock;

int ConnectTo(const std::string& address) {
  if (!address.empty() && address[0] == '/') {
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last zero of the zeroed struct as
    // terminator.
    std::strncpy(name.sun_path, address.c_str(), sizeof name.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:9000"
  // splits into "[::1]" and 9000, and the brackets are then removed.
  const size_t colon = address.rfind(':');
  std::string ip = address.substr(0, colon);
  if (ip.size() > 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  sockaddr_storage a{};
  socklen_t length = 0;
  if (!MakeSocketAddress(ip, std::stoi(address.substr(colon + 1)), a, length)) return -1;
  const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FcgiClient::FcgiClient(const std::string& address) {
  fd_ = ConnectTo(address);
  if (fd_ < 0) throw std::runtime_error("cannot connect to " + address);
}

FcgiClient::~FcgiClient() {
  Close();
}

void FcgiClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets a test call Close and the destructor call it again without closing a
  // number that may since belong to another file.
  fd_ = -1;
}

void FcgiClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send to the FastCGI server failed");
    done += static_cast<size_t>(n);
  }
}

// Waits for `n` bytes in total, not `n` new ones, and may read beyond them. On false, whatever did
// arrive stays in `buffer_`.
bool FcgiClient::Fill(size_t n, Clock::time_point deadline) {
  while (buffer_.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A time-out and an interrupted poll both go back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char block[65536];
    const ssize_t got = ::recv(fd_, block, sizeof block, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(block, static_cast<size_t>(got));
  }
  return true;
}

std::optional<FcgiRecord> TakeRecord(std::string& bytes) {
  if (bytes.size() < 8) return std::nullopt;
  // Plain char may be signed, and a byte such as 0xff would then turn into -1 and spoil the shifts
  // below.
  const auto byte = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (byte(0) != 1) throw std::runtime_error("FastCGI record of another version");
  const size_t length = static_cast<size_t>(byte(4) << 8 | byte(5));
  // With length bytes 1 and 44 and a padding of 4, `length` is 300 and `total` 312; the padding is
  // erased with the record but left out of its content.
  const size_t total = 8 + length + byte(6);
  // Nothing has been removed at this point, so the caller can append more bytes and try again.
  if (bytes.size() < total) return std::nullopt;
  FcgiRecord record{byte(1), static_cast<uint16_t>(byte(2) << 8 | byte(3)),
                    bytes.substr(8, length)};
  bytes.erase(0, total);
  return record;
}

std::optional<FcgiRecord> FcgiClient::ReadRecord(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // The buffer is tried first because one read may have brought several records; a record
    // already held is returned even with a limit of 0.
    if (std::optional<FcgiRecord> record = TakeRecord(buffer_)) return record;
    if (!Fill(buffer_.size() + 1, deadline)) return std::nullopt;
  }
}

FcgiResponse FcgiClient::ReadResponse(uint16_t id, std::chrono::milliseconds limit) {
  return CollectResponse(id, limit,
                         [this](std::chrono::milliseconds left) { return ReadRecord(left); });
}

FcgiResponse CollectResponse(
    uint16_t id, std::chrono::milliseconds limit,
    const std::function<std::optional<FcgiRecord>(std::chrono::milliseconds left)>& next) {
  const Clock::time_point deadline = Clock::now() + limit;
  FcgiResponse response;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // After the deadline `next` is still called with 0 ms, so records already buffered are handed
    // out before the response is given up as unended.
    std::optional<FcgiRecord> record = next(left.count() > 0 ? left : 0ms);
    if (!record) return response;
    // Kept before the id is compared, so `records` also shows what came for other requests, though
    // only those for `id` are joined.
    response.records.push_back(*record);
    if (record->id != id) continue;
    if (record->type == fcgi::kStdout) {
      if (record->content.empty()) response.out_closed = true;
      response.out += record->content;
    } else if (record->type == fcgi::kStderr) {
      response.err += record->content;
    } else if (record->type == fcgi::kEndRequest && record->content.size() == 8) {
      const auto b = [&](size_t i) { return static_cast<unsigned char>(record->content[i]); };
      response.ended = true;
      // The status is four bytes, highest first: 0, 0, 1, 2 give 258. The first is widened to
      // unsigned before its shift, since 24 places could reach the sign bit of an int.
      response.app_status = static_cast<uint32_t>(b(0)) << 24 | b(1) << 16 | b(2) << 8 | b(3);
      response.protocol_status = b(4);
      return response;
    }
  }
}

FcgiResponse FcgiClient::Run(uint16_t id, const std::map<std::string, std::string>& params,
                             bool keep_conn) {
  Send(fcgi::Request(id, params, keep_conn));
  return ReadResponse(id);
}

// Looks at the socket alone, not at `buffer_`. Bytes that arrive are read, dropped and answered
// with false, so call it after the expected records have been read.
bool FcgiClient::WaitClosed(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    char block[4096];
    const ssize_t got = ::recv(fd_, block, sizeof block, 0);
    // A reset counts as closed too, as the server may close with unread data of ours pending.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got > 0) return false;
  }
}

FcgiServerProcess::FcgiServerProcess(TWay way,
                                     const std::map<std::string, std::string>& environment,
                                     const std::string& address, const std::string& program,
                                     const std::vector<std::string>& arguments) {
  address_ = address.empty() ? work_.File("tarnwick.sock") : address;
  // Web servers reach the socket as users of their own.
  ::chmod(work_.Path().c_str(), 0755);
  // Descriptor 0 and systemd's descriptor 3 take a socket bound here, as the web server or
  // systemd would bind it.
  int listener = -1;
  if (way == TWay::Descriptor0 || way == TWay::Systemd) {
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::strncpy(name.sun_path, address_.c_str(), sizeof name.sun_path - 1);
    // Without SOCK_CLOEXEC on purpose of the hand-over: if this is already descriptor 3, dup2 onto
    // 3 changes nothing, and a close-on-exec flag would survive and lose the socket at exec.
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0 ||
        ::listen(listener, 128) != 0)
      throw std::runtime_error("cannot listen on " + address_);
  }
  const std::string log = work_.File("server.log");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // LISTEN_PID has to name the process that receives the socket, so it is set here in the child,
  // whose pid stays the same through exec. If exec fails, _exit leaves with 127 without running
  // the test program's exit handlers.
  if (pid_ == 0) {
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(log_fd, 2);
    // These replace inherited values of the same name. GATEWAY_INTERFACE is removed afterwards, so
    // it is gone even when `environment` sets it.
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("GATEWAY_INTERFACE");
    std::vector<std::string> argv{program};
    if (way == TWay::Listen) {
      argv.push_back("--listen");
      argv.push_back(address_[0] == '/' ? "unix:" + address_ : address_);
    } else if (way == TWay::SpawnFcgi) {
      // With -n spawn-fcgi does not fork but becomes the program, so `pid_` is the server's own.
      argv = {"/usr/bin/spawn-fcgi", "-n", "-s", address_, "--", program};
    } else if (way == TWay::Descriptor0) {
      ::dup2(listener, 0);
    } else {
      ::dup2(listener, 3);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDS", "1", 1);
    }
    ::close_range(way == TWay::Systemd ? 4 : 3, ~0U, 0);
    // Added last, so under SpawnFcgi they come after the `--` and reach the program rather than
    // spawn-fcgi.
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which must not change from here to execv.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // The child has its own copy; if this one stayed open, the socket would go on listening after
  // the server had exited.
  if (listener >= 0) ::close(listener);
  // Up once a connection is taken.
  const bool up = WaitUntil(
      [this] {
        try {
          FcgiClient probe(address_);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s);
  if (!up) throw std::runtime_error("the FastCGI server did not come up: " + Log());
}

FcgiServerProcess::~FcgiServerProcess() {
  if (pid_ > 0) Terminate(5s);
}

int FcgiServerProcess::Terminate(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const Clock::time_point deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the number may be given to another process, so -1 keeps later calls and the
      // destructor from signalling it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The children go first, because their list is read from the server's /proc entry and is lost
  // once the server is dead and reaped.
  for (pid_t child : Children()) ::kill(child, SIGKILL);
  for (pid_t child : IdleChildren()) ::kill(child, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

namespace {

// The server's children, waiting ones (named so while they wait) or working ones.
std::vector<pid_t> ChildrenOf(pid_t server, bool idle) {
  std::vector<pid_t> children;
  std::ifstream list("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) +
                     "/children");
  pid_t child;
  while (list >> child) {
    // One that has ended but is not reaped yet is gone already.
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(child) + "/stat"), stat);
    // The process name stands in parentheses and may itself hold spaces or ')', so the last one is
    // taken; the state letter follows two places on. For "812 (a) b) S 1" that is S. A process
    // that has vanished leaves `stat` empty and is skipped.
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos || stat.substr(end_of_name + 2, 1) == "Z") continue;
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), name);
    // The kernel keeps at most 15 characters of this name and "tarnwick-idle" has 13, so it
    // compares whole. Each call is a snapshot: a child may change its name right after.
    if ((name == "tarnwick-idle") == idle) children.push_back(child);
  }
  return children;
}

}  // namespace

std::vector<pid_t> FcgiServerProcess::Children() const {
  return ChildrenOf(pid_, false);
}

std::vector<pid_t> FcgiServerProcess::IdleChildren() const {
  return ChildrenOf(pid_, true);
}

// Gives 0 when the /proc folder cannot be opened, for example after Terminate has set `pid_` to
// -1.
int FcgiServerProcess::Descriptors() const {
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

std::string FcgiServerProcess::Log() const {
  return ReadFile(work_.File("server.log"));
}

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so the predicate runs at least once even with a limit of 0, and
    // once more after the last sleep.
    if (predicate()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace testing_support
