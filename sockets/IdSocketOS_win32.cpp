/*
 * Carries out the same IdSocketOS calls with Windows Sockets, whose error numbers are already the
 * ones callers expect, so they are recorded unchanged. Startup has to succeed before the other
 * calls are used, and each successful one is paired with a Cleanup. Waiting is done with select,
 * whose except set is watched along with the wanted one because a failed connect appears there.
 * Address handling goes through the IdSocketOSShared templates, instantiated with int lengths and
 * the local Failed.
 */
#include <string>

#include "sockets/IdSocketHeaders_win32.h"
#include "sockets/IdSocketOS.h"
#include "sockets/IdSocketOS_shared.h"
#include "sockets/IdWsaError.h"

namespace {

// Records the calling thread's Windows Sockets error as its last socket error; returns -1.
int Failed() {
  // The error has to be fetched directly after the failing call, since a later Windows Sockets
  // call may replace it.
  IdSocketOS::SetLastError(::WSAGetLastError());
  return -1;
}

SOCKET Native(TIdStackSocket socket) {
  return static_cast<SOCKET>(socket);
}

int ClampedSize(int size) {
  return size < 0 ? 0 : size;
}

// select's wait: the time left as a timeval, or none for no limit.
timeval* TimeLimit(int timeout_ms, timeval& limit) {
  if (timeout_ms < 0) return nullptr;
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  return &limit;
}

}  // namespace

namespace IdSocketOS {

extern const int FamilyIPv4 = AF_INET;
extern const int FamilyIPv6 = AF_INET6;
extern const int LevelTcp = IPPROTO_TCP;
extern const int OptionNoDelay = TCP_NODELAY;

// WSAStartup returns its error directly, and WSAGetLastError cannot be relied on before it has
// succeeded, so the number goes back to the caller without passing through Failed.
int Startup() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data);
}

void Cleanup() {
  ::WSACleanup();
}

// Windows Sockets numbers are the common numbering already.
int TranslateError(int system_error) {
  return system_error;
}

int TranslateResolverError(int resolver_error) {
  // getaddrinfo answers in Windows Sockets numbers already, but for memory.
  return resolver_error == WSA_NOT_ENOUGH_MEMORY ? WsaError::NoBufferSpace : resolver_error;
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

// A family other than AF_INET6 gives an IPv4 socket. The no-inherit flag applies from creation, so
// a program started at the same moment does not receive the handle.
TIdStackSocket OpenStream(int family) {
  const SOCKET socket = ::WSASocketW(family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM,
                                     IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    Failed();
    return IdInvalidSocket;
  }
  return static_cast<TIdStackSocket>(socket);
}

void Close(TIdStackSocket socket) {
  ::closesocket(Native(socket));
}

int Bind(TIdStackSocket socket, int family, const std::string& ip, int32_t port) {
  return IdSocketOSShared::Bind<int>(Native(socket), family, ip, port, Failed);
}

// Returns 0 when connected at once, 1 when the connect goes on with the socket left non-blocking,
// and -1 with the error recorded.
int StartConnect(TIdStackSocket socket, int family, const std::string& ip, int32_t port) {
  // A non-blocking connect that goes on says "would block".
  return IdSocketOSShared::StartConnect<int>(socket, Native(socket), family, ip, port, Failed,
                                             [] { return ::WSAGetLastError() == WSAEWOULDBLOCK; });
}

// The return value tells whether the query worked; error tells how the connect ended, 0 for
// success.
int ConnectError(TIdStackSocket socket, int& error) {
  int value = 0;
  int length = sizeof value;
  if (::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value),
                   &length) != 0)
    return Failed();
  error = value;
  return 0;
}

int WaitConnects(const std::vector<TIdStackSocket>& sockets, int timeout_ms,
                 std::vector<bool>& ended) {
  // A connect that succeeded makes its socket writable; one that failed shows in the except set
  // only (WSAPoll did not report it before Windows 10 version 2004).
  fd_set written, failed;
  FD_ZERO(&written);
  FD_ZERO(&failed);
  for (const TIdStackSocket socket : sockets) {
    FD_SET(Native(socket), &written);
    FD_SET(Native(socket), &failed);
  }
  timeval limit;
  ended.assign(sockets.size(), false);
  // Windows ignores the first argument. select rewrites both sets to hold just the sockets that
  // are ready, which is why they are filled anew on each call and read only after it succeeds.
  const int ready = ::select(0, nullptr, &written, &failed, TimeLimit(timeout_ms, limit));
  if (ready == SOCKET_ERROR) return Failed();
  // select counts a socket once for each set it is in, so one socket present in both would make
  // ready 2. Counting the flags gives 1, the number of ended connects.
  int count = 0;
  for (size_t i = 0; i < sockets.size(); ++i) {
    ended[i] = FD_ISSET(Native(sockets[i]), &written) || FD_ISSET(Native(sockets[i]), &failed);
    count += ended[i] ? 1 : 0;
  }
  return count;
}

// The mode is set without looking at the old one, so asking for the mode already in force does no
// harm.
bool SetNonBlocking(TIdStackSocket socket, bool non_blocking) {
  u_long value = non_blocking ? 1 : 0;
  if (::ioctlsocket(Native(socket), FIONBIO, &value) == 0) return true;
  Failed();
  return false;
}

int SetOption(TIdStackSocket socket, int level, int option, int value) {
  if (::setsockopt(Native(socket), level, option, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0)
    return Failed();
  return 0;
}

int Listen(TIdStackSocket socket, int backlog) {
  if (::listen(Native(socket), backlog) != 0) return Failed();
  return 0;
}

// The peer's address is left to PeerAddress.
TIdStackSocket Accept(TIdStackSocket listening) {
  const SOCKET socket = ::accept(Native(listening), nullptr, nullptr);
  if (socket == INVALID_SOCKET) {
    Failed();
    return IdInvalidSocket;
  }
  // Not inherited by programs the process starts.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return static_cast<TIdStackSocket>(socket);
}

// A failure here or in PeerAddress returns false without recording a last error.
bool LocalAddress(TIdStackSocket socket, int& family, std::string& ip, int32_t& port) {
  return IdSocketOSShared::NameOf<int>(Native(socket), false, family, ip, port);
}

bool PeerAddress(TIdStackSocket socket, int& family, std::string& ip, int32_t& port) {
  return IdSocketOSShared::NameOf<int>(Native(socket), true, family, ip, port);
}

// Returns 1 when ready, 0 when the time is up and -1 with the error recorded; a negative timeout
// has no limit. The except set lets a failed connect end a wait for writing.
int Wait(TIdStackSocket socket, int timeout_ms, bool for_writing) {
  fd_set wanted, failed;
  FD_ZERO(&wanted);
  FD_ZERO(&failed);
  FD_SET(Native(socket), &wanted);
  FD_SET(Native(socket), &failed);
  timeval limit;
  const int ready = for_writing
                        ? ::select(0, nullptr, &wanted, &failed, TimeLimit(timeout_ms, limit))
                        : ::select(0, &wanted, nullptr, &failed, TimeLimit(timeout_ms, limit));
  if (ready == SOCKET_ERROR) return Failed();
  // ready can be 2 when the socket is in both sets; callers get 1.
  return ready > 0 ? 1 : 0;
}

int Receive(TIdStackSocket socket, void* buffer, int size, bool if_ready) {
  // Windows has no per-call "do not wait": ask first whether a receive would wait.
  if (if_ready) {
    // A connection that the peer has closed counts as readable, so the receive below still runs
    // and returns 0 instead of WouldBlock. The answer holds only while no other thread reads from
    // this socket in between.
    const int ready = Wait(socket, 0, false);
    // Wait has already recorded the error.
    if (ready < 0) return -1;
    if (ready == 0) {
      IdSocketOS::SetLastError(WsaError::WouldBlock);
      return -1;
    }
  }
  const int n = ::recv(Native(socket), static_cast<char*>(buffer), ClampedSize(size), 0);
  return n == SOCKET_ERROR ? Failed() : n;
}

// May accept fewer bytes than size; the caller sends the rest.
int Send(TIdStackSocket socket, const void* buffer, int size) {
  const int n = ::send(Native(socket), static_cast<const char*>(buffer), ClampedSize(size), 0);
  return n == SOCKET_ERROR ? Failed() : n;
}

// The last error is left alone, so a caller must look at pipe_refused before asking for an error
// number.
int SpliceToPipe(TIdStackSocket, int, int, bool& pipe_refused) {
  // No splice here: every pipe is refused, and the bytes go the ordinary way.
  pipe_refused = true;
  return -1;
}

// The peer reads to the end of the stream, while receiving here still works; the socket has to be
// closed separately.
void ShutdownSending(TIdStackSocket socket) {
  ::shutdown(Native(socket), SD_SEND);
}

}  // namespace IdSocketOS
