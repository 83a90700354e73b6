#pragma once
// The operating system's socket calls, each as thin as the system allows: one implementation per
// platform (IdSocketOS_posix.cpp, IdSocketOS_win32.cpp), chosen by the build; everything above
// is the same on every platform. Addresses go in and out as literal text. A call that fails
// returns -1 (false, IdInvalidSocket) and leaves its error, in Windows Sockets numbers, in
// LastError() (which TIdStack::LastError() reads). A call interrupted by a signal is made again,
// for what is left of its wait. These files call nothing above them.
#include <cstdint>
#include <string>
#include <vector>

// A socket as the system names it: a descriptor on POSIX, a SOCKET on Windows.
using TIdStackSocket = std::intptr_t;
inline constexpr TIdStackSocket IdInvalidSocket = -1;

namespace IdSocketOS {

// The system's numbers of the two address families (AF_INET, AF_INET6).
extern const int FamilyIPv4;
extern const int FamilyIPv6;
// The system's numbers of the TCP option level and its option that turns Nagle's algorithm off
// (IPPROTO_TCP, TCP_NODELAY).
extern const int LevelTcp;
extern const int OptionNoDelay;

// The calling thread's last socket error, in Windows Sockets numbers.
int LastError();
void SetLastError(int error_number);

// Prepares the process for socket use (0, or the error) and releases it again.
int Startup();
void Cleanup();

// A system error number in Windows Sockets numbering (on Windows it is one already); a number
// without a counterpart passes through unchanged.
int TranslateError(int system_error);
// A failure of the name lookup in Windows Sockets numbering.
int TranslateResolverError(int resolver_error);

// Looks `host` up once by name: every address of both families (or IPv4 only) as literals, in the
// order the system's address selection gives, duplicates and all. 0, or the lookup's error.
int Resolve(const std::string& host, bool ipv4_only, std::vector<std::string>& addresses);
// The 16 bytes of an IPv6 literal (without brackets and zone index) in network order; false for
// anything else.
bool ParseIPv6(const std::string& text, uint8_t (&bytes)[16]);
// The canonical text of 16 IPv6 address bytes in network order.
std::string FormatIPv6(const uint8_t (&bytes)[16]);

// A new TCP stream socket of the family, not inherited by programs the process starts.
TIdStackSocket OpenStream(int family);
void Close(TIdStackSocket socket);
// Binds to a literal address of the family (empty: any) and port (0: chosen by the system). An
// address that is no literal of the family cannot be assigned (10049).
int Bind(TIdStackSocket socket, int family, const std::string& ip, int32_t port);
// Starts a connect to a literal address of the family, switching the socket to non-blocking
// first: 0 when connected at once (the socket blocking again), 1 when the connect goes on, -1 on
// failure. An address that is no literal of the family cannot be assigned (10049).
int StartConnect(TIdStackSocket socket, int family, const std::string& ip, int32_t port);
// The outcome of a connect that went on, once it ended: 0 with `error` the connect's own error
// (0 when it connected), or -1 when the system could not tell.
int ConnectError(TIdStackSocket socket, int& error);
// Waits until each connect of `sockets` has ended, up to timeout_ms (negative: no limit); `ended`
// tells which. The number that ended, 0 when none did in time (or a signal cut the wait short), -1
// on failure.
int WaitConnects(const std::vector<TIdStackSocket>& sockets, int timeout_ms,
                 std::vector<bool>& ended);
bool SetNonBlocking(TIdStackSocket socket, bool non_blocking);
// A socket option with a 4-byte integer value.
int SetOption(TIdStackSocket socket, int level, int option, int value);
int Listen(TIdStackSocket socket, int backlog);
// A pending connection of a listening socket, not inherited by programs the process starts.
TIdStackSocket Accept(TIdStackSocket listening);
// The socket's own and its peer's address; false when the system cannot tell.
bool LocalAddress(TIdStackSocket socket, int& family, std::string& ip, int32_t& port);
bool PeerAddress(TIdStackSocket socket, int& family, std::string& ip, int32_t& port);
// Waits until the socket can be read (data, a close, a pending connection) or, with
// `for_writing`, written to (room, or a failure a send would report), up to timeout_ms
// (negative: no limit). 1 when it can, 0 when the time ran out, -1 on failure.
int Wait(TIdStackSocket socket, int timeout_ms, bool for_writing);
// One receive or send: the byte count, 0 when the peer closed, -1 on failure. `if_ready` makes
// the receive fail with 10035 (would block) instead of waiting. A send never raises a signal.
int Receive(TIdStackSocket socket, void* buffer, int size, bool if_ready);
int Send(TIdStackSocket socket, const void* buffer, int size);
// Moves up to `size` received bytes into the pipe inside the kernel, where the system can (see
// TIdSocketHandle::SpliceToPipe); elsewhere every pipe is refused.
int SpliceToPipe(TIdStackSocket socket, int pipe, int size, bool& pipe_refused);
// Shuts the sending direction down.
void ShutdownSending(TIdStackSocket socket);

}  // namespace IdSocketOS
