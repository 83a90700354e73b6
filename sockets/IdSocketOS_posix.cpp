/*
 * Carries out the IdSocketOS socket calls with Linux system calls and reports failures in Windows
 * Sockets numbers, so callers see one numbering on either platform. Calls that also need a socket
 * address go through the IdSocketOSShared templates, which get the local Failed as their way to
 * record errno. An outgoing connection runs through OpenStream and StartConnect; if that answers
 * 1, WaitConnects and then ConnectError tell how it ended, and the socket stays non-blocking until
 * SetNonBlocking turns that off. Nothing here keeps state apart from the last error that Failed
 * records.
 */
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "sockets/IdSocketHeaders_posix.h"
#include "sockets/IdSocketOS.h"
#include "sockets/IdSocketOS_shared.h"
#include "sockets/IdWsaError.h"

namespace {

// errno to Windows Sockets numbers; a number missing here passes through unchanged.
struct ErrnoRow {
  int errno_value;
  int wsa;
};
constexpr ErrnoRow kErrnoTable[] = {
    {EINTR, WsaError::Interrupted},
    {EBADF, WsaError::BadFile},
    {EACCES, WsaError::AccessDenied},
    {EPERM, WsaError::AccessDenied},
    {EFAULT, WsaError::BadAddress},
    {EINVAL, WsaError::InvalidArgument},
    {EMFILE, WsaError::TooManyOpenFiles},
    {ENFILE, WsaError::TooManyOpenFiles},
    {EAGAIN, WsaError::WouldBlock},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, WsaError::WouldBlock},
#endif
    {EINPROGRESS, WsaError::InProgress},
    {EALREADY, WsaError::AlreadyInProgress},
    {ENOTSOCK, WsaError::NotSocket},
    {EDESTADDRREQ, WsaError::DestinationRequired},
    {EMSGSIZE, WsaError::MessageTooLong},
    {EPROTOTYPE, WsaError::WrongProtocolType},
    {ENOPROTOOPT, WsaError::BadProtocolOption},
    {EPROTONOSUPPORT, WsaError::ProtocolNotSupported},
    {ESOCKTNOSUPPORT, WsaError::SocketTypeNotSupported},
    {EOPNOTSUPP, WsaError::OperationNotSupported},
    {EPFNOSUPPORT, WsaError::ProtocolFamilyNotSupported},
    {EAFNOSUPPORT, WsaError::AddressFamilyNotSupported},
    {EADDRINUSE, WsaError::AddressInUse},
    {EADDRNOTAVAIL, WsaError::AddressNotAvailable},
    {ENETDOWN, WsaError::NetworkDown},
    {ENETUNREACH, WsaError::NetworkUnreachable},
    {ENETRESET, WsaError::NetworkReset},
    {ECONNABORTED, WsaError::ConnectionAborted},
    {ECONNRESET, WsaError::ConnectionReset},
    {ENOBUFS, WsaError::NoBufferSpace},
    {ENOMEM, WsaError::NoBufferSpace},
    {EISCONN, WsaError::IsConnected},
    {ENOTCONN, WsaError::NotConnected},
    {EPIPE, WsaError::Shutdown},  // send after this side or the peer shut the connection down
    {ESHUTDOWN, WsaError::Shutdown},
    {ETOOMANYREFS, WsaError::TooManyReferences},
    {ETIMEDOUT, WsaError::TimedOut},
    {ECONNREFUSED, WsaError::ConnectionRefused},
    {ELOOP, WsaError::TooManyLinks},
    {ENAMETOOLONG, WsaError::NameTooLong},
    {EHOSTDOWN, WsaError::HostDown},
    {EHOSTUNREACH, WsaError::HostUnreachable},
    {ENOTEMPTY, WsaError::NotEmpty},
};

// Records errno as the thread's last socket error and returns -1, the failure result.
int Failed() {
  // errno has to be read before any other library call can overwrite it, so callers use this
  // directly after the call that failed.
  IdSocketOS::SetLastError(IdSocketOS::TranslateError(errno));
  return -1;
}

int Fd(TIdStackSocket socket) {
  return static_cast<int>(socket);
}

// A negative size cast straight to size_t would become a huge length; here -1 becomes 0, a request
// for no bytes.
int ClampedSize(int size) {
  return size < 0 ? 0 : size;
}

}  // namespace

namespace IdSocketOS {

// A namespace-scope const has internal linkage unless it is declared extern; with extern, other
// source files can link to these four values without including the system headers.
extern const int FamilyIPv4 = AF_INET;
extern const int FamilyIPv6 = AF_INET6;
extern const int LevelTcp = IPPROTO_TCP;
extern const int OptionNoDelay = TCP_NODELAY;

// The system's sockets need no preparation, so starting cannot fail and Cleanup has nothing to
// undo.
int Startup() {
  return 0;
}

void Cleanup() {}

// Several errno values share one result, EACCES and EPERM for example, so the original errno
// cannot be recovered from the answer. Zero is not in the table and stays zero.
int TranslateError(int system_error) {
  for (const ErrnoRow& row : kErrnoTable)
    if (row.errno_value == system_error) return row.wsa;
  return system_error;
}

// Resolver failures have their own numbers, separate from errno, and must not go through
// TranslateError; the exception is EAI_SYSTEM, which says that the real reason is in errno. That
// case needs errno as getaddrinfo left it, so translate before making other calls.
int TranslateResolverError(int resolver_error) {
  switch (resolver_error) {
    case 0:
      return 0;
    case EAI_NONAME:
#ifdef EAI_NODATA
    // This code and EAI_ADDRFAMILY are extensions that some system headers leave out, hence the
    // preprocessor guards.
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WsaError::HostNotFound;
    case EAI_AGAIN:
      return WsaError::TryAgain;
    case EAI_FAIL:
      return WsaError::NoRecovery;
    case EAI_MEMORY:
      return WsaError::NoBufferSpace;
    case EAI_FAMILY:
      return 10047;
    case EAI_SOCKTYPE:
      return 10044;
    case EAI_BADFLAGS:
      return WsaError::InvalidArgument;
    case EAI_SYSTEM:
      return TranslateError(errno);
    default:
      return WsaError::NoRecovery;
  }
}

int Resolve(const std::string& host, bool ipv4_only, std::vector<std::string>& addresses) {
  return IdSocketOSShared::Resolve(host, ipv4_only, addresses);
}

bool ParseIPv6(const std::string& text, uint8_t (&bytes)[16]) {
  return IdSocketOSShared::ParseIPv6(text, bytes);
}

std::string FormatIPv6(const uint8_t (&bytes)[16]) {
  return IdSocketOSShared::FormatIPv6(bytes);
}

// A family other than AF_INET6 gives an IPv4 socket. SOCK_CLOEXEC sets close-on-exec in the same
// step as the creation, so a program started from another thread at that moment cannot inherit the
// descriptor.
TIdStackSocket OpenStream(int family) {
  const int fd =
      ::socket(family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Failed();
    return IdInvalidSocket;
  }
  return fd;
}

void Close(TIdStackSocket socket) {
  ::close(Fd(socket));
}

int Bind(TIdStackSocket socket, int family, const std::string& ip, int32_t port) {
  return IdSocketOSShared::Bind<socklen_t>(Fd(socket), family, ip, port, Failed);
}

// Returns 0 when connected at once, with the socket blocking again; 1 when the connect is still
// under way, with the socket left non-blocking; and -1 with the error recorded. An interrupted
// connect (EINTR) carries on in the background, so it counts as under way and must not be
// repeated.
int StartConnect(TIdStackSocket socket, int family, const std::string& ip, int32_t port) {
  return IdSocketOSShared::StartConnect<socklen_t>(
      socket, Fd(socket), family, ip, port, Failed,
      [] { return errno == EINPROGRESS || errno == EINTR; });
}

// Two results are kept apart: the return value says whether the question could be asked, and error
// says how the connect ended, 0 for success. Reading SO_ERROR also clears it, so a second call
// would report 0; keep the first answer.
int ConnectError(TIdStackSocket socket, int& error) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &value, &length) != 0) return Failed();
  error = value == 0 ? 0 : TranslateError(value);
  return 0;
}

int WaitConnects(const std::vector<TIdStackSocket>& sockets, int timeout_ms,
                 std::vector<bool>& ended) {
  std::vector<pollfd> polls;
  polls.reserve(sockets.size());
  // Only POLLOUT is asked for, yet a refused connect ends the wait too, because poll reports
  // POLLERR and POLLHUP unasked. The entries stay in the order of sockets, which lets index i
  // serve both lists below.
  for (const TIdStackSocket socket : sockets) polls.push_back({Fd(socket), POLLOUT, 0});
  ended.assign(sockets.size(), false);
  const int ready = ::poll(polls.data(), polls.size(), timeout_ms < 0 ? -1 : timeout_ms);
  // A signal ends the wait early with 0 and every flag false, just like a timeout; a caller that
  // needs the full time must watch the clock itself.
  if (ready < 0) return errno == EINTR ? 0 : Failed();
  for (size_t i = 0; i < polls.size(); ++i) ended[i] = polls[i].revents != 0;
  return ready;
}

// Reads the current flags first so that the other ones survive the change, and skips the second
// fcntl when the mode is already right.
bool SetNonBlocking(TIdStackSocket socket, bool non_blocking) {
  const int flags = ::fcntl(Fd(socket), F_GETFL);
  const int wanted = non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  // The test of flags comes first: after a failed F_GETFL it is -1, and the wanted value computed
  // from it must not be written back.
  if (flags >= 0 && (wanted == flags || ::fcntl(Fd(socket), F_SETFL, wanted) == 0)) return true;
  Failed();
  return false;
}

int SetOption(TIdStackSocket socket, int level, int option, int value) {
  if (::setsockopt(Fd(socket), level, option, &value, sizeof value) != 0) return Failed();
  return 0;
}

int Listen(TIdStackSocket socket, int backlog) {
  if (::listen(Fd(socket), backlog) != 0) return Failed();
  return 0;
}

// Retries when a signal interrupts the wait. The peer's address is not taken here; PeerAddress
// asks for it. The new descriptor gets close-on-exec from accept4 itself, since it does not
// inherit that flag from the listening socket.
TIdStackSocket Accept(TIdStackSocket listening) {
  int fd;
  do fd = ::accept4(Fd(listening), nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Failed();
    return IdInvalidSocket;
  }
  return fd;
}

// On failure this and PeerAddress return false, leave the output arguments untouched and record no
// last error.
bool LocalAddress(TIdStackSocket socket, int& family, std::string& ip, int32_t& port) {
  return IdSocketOSShared::NameOf<socklen_t>(Fd(socket), false, family, ip, port);
}

bool PeerAddress(TIdStackSocket socket, int& family, std::string& ip, int32_t& port) {
  return IdSocketOSShared::NameOf<socklen_t>(Fd(socket), true, family, ip, port);
}

// Returns 1 when ready, 0 when the time is up and -1 with the error recorded; a negative timeout
// waits without limit.
int Wait(TIdStackSocket socket, int timeout_ms, bool for_writing) {
  using Clock = std::chrono::steady_clock;
  const short events = for_writing ? POLLOUT : POLLIN;
  const bool unlimited = timeout_ms < 0;
  // The end time is fixed once, so that repeated signals cannot stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeout_ms);
  int wait = unlimited ? -1 : timeout_ms;
  for (;;) {
    pollfd p{Fd(socket), events, 0};
    const int r = ::poll(&p, 1, wait);
    // A hang-up or an error counts as ready as well: the next receive or send then returns at once
    // and reports what happened.
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
    if (r == 0) return 0;
    if (errno != EINTR) return Failed();
    if (!unlimited) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // With a timeout of 500 and a signal after 200.4 ms, 299.6 ms remain and the next poll gets
      // 299. Once the deadline has passed the value is held at 0, because a negative one would
      // make poll wait forever.
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
  }
}

// A result of 0 for a positive size means that the peer has finished sending. With if_ready,
// MSG_DONTWAIT makes just this call non-blocking, and an empty socket gives -1 with WouldBlock
// recorded.
int Receive(TIdStackSocket socket, void* buffer, int size, bool if_ready) {
  ssize_t n;
  do
    n = ::recv(Fd(socket), buffer, static_cast<size_t>(ClampedSize(size)),
               if_ready ? MSG_DONTWAIT : 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Failed();
  return static_cast<int>(n);
}

// May accept fewer bytes than size, so the caller has to send the rest. MSG_NOSIGNAL keeps a
// closed connection from raising SIGPIPE, which by default ends the process; the call fails with
// EPIPE instead.
int Send(TIdStackSocket socket, const void* buffer, int size) {
  ssize_t n;
  do n = ::send(Fd(socket), buffer, static_cast<size_t>(ClampedSize(size)), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Failed();
  return static_cast<int>(n);
}

// Moves bytes from the socket into a pipe without copying them through a buffer of the program; 0
// means the peer has finished sending. A result of -1 has two meanings: with pipe_refused set, the
// pipe cannot be used this way and no last error is recorded; otherwise the socket failed and the
// error is recorded.
int SpliceToPipe(TIdStackSocket socket, int pipe, int size, bool& pipe_refused) {
  pipe_refused = false;
  ssize_t n;
  do
    n = ::splice(Fd(socket), nullptr, pipe, nullptr, static_cast<size_t>(ClampedSize(size)),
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

// Ends only the sending direction: the peer reads to the end of the stream, while this side can go
// on receiving. The descriptor still needs Close.
void ShutdownSending(TIdStackSocket socket) {
  ::shutdown(Fd(socket), SHUT_WR);
}

}  // namespace IdSocketOS
