#pragma once
// One TCP socket of either family (IPv4 or IPv6) with its local and remote address. Every
// operation blocks, except the two halves of a connect made for waiting on several at once.
#include <cstdint>
#include <string>

#include "sockets/IdSocketOS.h"

class TIdSocketHandle {
 public:
  TIdSocketHandle() = default;
  // Closes a socket that is still open.
  ~TIdSocketHandle();
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  // Local address (a literal of the socket's family, empty for any) and port (0 for a
  // system-chosen one).
  std::string IP;
  int32_t Port = 0;
  const std::string& RemoteIP() const { return remote_ip_; }
  int32_t RemotePort() const { return remote_port_; }
  bool IsOpen() const { return handle_ != IdInvalidSocket; }
  TIdStackSocket Handle() const { return handle_; }
  // AF_INET or AF_INET6 (IdSocketOS::FamilyIPv4, FamilyIPv6): the family of the socket opened
  // last.
  int Family() const { return family_; }

  // A new stream socket of the family (AF_INET or AF_INET6); EIdInvalidSocket when none can be
  // made.
  void OpenSocket(int family = 2);
  // Binds to IP and Port and refreshes both from the system. Address in use (10048) raises
  // EIdCouldNotBindSocket, any other failure EIdSocketError.
  void BindSocket();
  void SetRemote(const std::string& ip, int32_t port);
  // Blocking connect to RemoteIP:RemotePort. 0 on success (addresses refreshed), -1 on failure
  // with the error left in TIdStack::LastError(); never raises.
  int ConnectSocket(int family = 2);
  // The same connect in two halves, so that several can be waited for together. StartConnect: 0
  // when connected at once, 1 when the connect goes on (the socket becomes writable when it
  // ends), -1 on failure with the error in TIdStack::LastError(). FinishConnect, once writable:
  // 0 when connected, -1 with the error. A connected socket is blocking again.
  int StartConnect();
  int FinishConnect();
  // A socket option with a 4-byte integer value; failure raises EIdSocketError.
  void SetOption(int level, int option, int value);
  void ListenSocket(int backlog);
  // Accepts a pending connection of `listening_socket` into this handle, with its addresses.
  // Failure raises EIdSocketError.
  void AcceptFrom(TIdStackSocket listening_socket);
  static void CloseRaw(TIdStackSocket socket);
  // Takes over the socket and the addresses of `other`, which is left not open. A socket this
  // handle still held is not closed (its owner closes it).
  void TakeOver(TIdSocketHandle& other);

  // Waits until data (or a close, or a pending connection) can be read, up to timeout_ms (-2: no
  // limit). Raises EIdConnClosedGracefully when the socket is not open. While an idle hook is
  // active the wait is cut into slices of its IdleTimeOut, and the hook gets a turn after each
  // slice that ended without data.
  bool WaitReadable(int timeout_ms);
  // The same for room to send (or a failure that a send would report).
  bool WaitWritable(int timeout_ms);
  // Whether receives and sends return at once (-1 with 10035, would block) instead of waiting.
  // A layer that waits through WaitReadable and WaitWritable itself switches it on. Failure
  // raises EIdSocketError.
  void SetNonBlocking(bool non_blocking);
  // One receive or send call: the byte count, 0 when the peer closed, -1 on failure with the
  // error left in TIdStack::LastError(). Sending never raises a signal.
  int ReceiveBytes(void* buffer, int size);
  int SendBytes(const void* buffer, int size);
  // A receive that does not wait: -1 with LastError() 10035 (would block) when nothing is there.
  int ReceiveBytesIfReady(void* buffer, int size);
  // Moves up to `size` received bytes into the pipe `pipe_fd` inside the kernel (splice), without
  // copying them through memory. The socket must be non-blocking (SetNonBlocking): the call never
  // waits for data, only for room in the pipe, as a write to it would.
  // The count, 0 when the peer closed, or -1: with `pipe_refused` set when the pipe (or the pair)
  // cannot take socket bytes or its reader went away, nothing having moved; otherwise the
  // error is the socket's, in LastError() as for a receive (10035 when nothing is there). Like a
  // write, a pipe without a reader raises SIGPIPE, which a program that outlives its reader
  // ignores.
  int SpliceToPipe(int pipe_fd, int size, bool& pipe_refused);

  // Shuts the sending direction down, closes and clears the addresses (the local ones too when
  // reset_local is set).
  void ShutdownAndClose(bool reset_local = true);
  // Marks the handle not open and clears its addresses. A socket still held is closed, so that no
  // descriptor is ever lost.
  void ResetBinding(bool reset_local = true);

 private:
  bool Wait(int timeout_ms, bool for_writing);
  bool WaitOnce(int timeout_ms, bool for_writing);
  void RefreshLocal();
  void RefreshRemote();

  TIdStackSocket handle_ = IdInvalidSocket;
  int family_ = IdSocketOS::FamilyIPv4;
  std::string remote_ip_;
  int32_t remote_port_ = 0;
};
