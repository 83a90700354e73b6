/*
 * Owns one system socket and keeps its addresses in step with what the system reports. A client
 * handle goes through OpenSocket, optionally BindSocket, then SetRemote and a connect; a listening
 * one through OpenSocket, BindSocket and ListenSocket, after which another handle takes each
 * connection with AcceptFrom. Failures either raise through RaiseLast or come back as -1 with the
 * error left for the caller to read. Waits are cut into slices when an idle hook is active, so
 * that messages can be handled meanwhile.
 */
#include "sockets/IdSocketHandle.h"

#include <string>
#include <vector>

#include "sockets/IdAntiFreeze.h"
#include "sockets/IdSocketOS.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"

namespace {

// Reads the calling thread's last error, so no other socket call may come between the failure and
// this one.
[[noreturn]] void RaiseLast() {
  TIdStack::RaiseSocketFailure(TIdStack::LastError());
}

}  // namespace

TIdSocketHandle::~TIdSocketHandle() {
  if (IsOpen()) IdSocketOS::Close(handle_);
}

void TIdSocketHandle::OpenSocket(int family) {
  const int wanted =
      family == IdSocketOS::FamilyIPv6 ? IdSocketOS::FamilyIPv6 : IdSocketOS::FamilyIPv4;
  // The new socket is made before the old one is closed, so a failure here leaves the handle as it
  // was.
  const TIdStackSocket socket = IdSocketOS::OpenStream(wanted);
  if (socket == IdInvalidSocket)
    throw EIdInvalidSocket(std::string(IdResourceStrings::RSCannotAllocateSocket));
  if (IsOpen()) IdSocketOS::Close(handle_);
  handle_ = socket;
  family_ = wanted;
}

void TIdSocketHandle::BindSocket() {
  // Only literal local addresses of the socket's family are bound; anything else cannot be
  // assigned.
  if (IdSocketOS::Bind(handle_, family_, IP, Port) != 0) {
    if (TIdStack::LastError() == WsaError::AddressInUse)
      throw EIdCouldNotBindSocket(std::string(IdResourceStrings::RSCouldNotBindSocket));
    RaiseLast();
  }
  RefreshLocal();
}

void TIdSocketHandle::SetRemote(const std::string& ip, int32_t port) {
  remote_ip_ = ip;
  remote_port_ = port;
}

int TIdSocketHandle::ConnectSocket(int family) {
  if (family != family_) {
    // No system call has run at this point, so the error has to be set by hand for the caller to
    // find.
    TIdStack::SetLastError(WsaError::AddressFamilyNotSupported);
    return -1;
  }
  int started = StartConnect();
  if (started <= 0) return started;
  // The connect goes on in the background; wait for its outcome.
  std::vector<bool> ended;
  int r;
  // A signal can cut the wait short and give 0 even without a time limit, hence the loop.
  do r = IdSocketOS::WaitConnects({handle_}, -1, ended);
  while (r == 0);
  if (r < 0) return -1;
  return FinishConnect();
}

int TIdSocketHandle::StartConnect() {
  const int started = IdSocketOS::StartConnect(handle_, family_, remote_ip_, remote_port_);
  // Addresses are read here only for a connect that completed at once; one that goes on gets them
  // in FinishConnect.
  if (started == 0) {
    RefreshLocal();
    RefreshRemote();
  }
  return started;
}

int TIdSocketHandle::FinishConnect() {
  int error = 0;
  if (IdSocketOS::ConnectError(handle_, error) != 0) return -1;
  // A reset can only end a connection that was made: the peer accepted and reset it before we
  // looked. That is a connected socket whose first read or write finds it closed, as it is after
  // a blocking connect.
  if (error != 0 && error != WsaError::ConnectionReset) {
    // The connect's own error arrives through `error`, not as the thread's last error, so it is
    // copied there for callers that read LastError.
    TIdStack::SetLastError(error);
    return -1;
  }
  // Starting the connect switched the socket to non-blocking; later reads and writes expect it to
  // block again.
  if (!IdSocketOS::SetNonBlocking(handle_, false)) return -1;
  RefreshLocal();
  RefreshRemote();
  return 0;
}

void TIdSocketHandle::SetOption(int level, int option, int value) {
  if (IdSocketOS::SetOption(handle_, level, option, value) != 0) RaiseLast();
}

void TIdSocketHandle::ListenSocket(int backlog) {
  if (IdSocketOS::Listen(handle_, backlog) != 0) RaiseLast();
}

void TIdSocketHandle::AcceptFrom(TIdStackSocket listening_socket) {
  const TIdStackSocket socket = IdSocketOS::Accept(listening_socket);
  if (socket == IdInvalidSocket) RaiseLast();
  // The listening socket is closed by its owner, not here.
  handle_ = socket;
  int family = 0;
  std::string ip;
  int32_t port = 0;
  // The family comes from the accepted socket itself, since this handle may never have opened one;
  // if the system cannot tell, IPv4 is assumed.
  family_ = IdSocketOS::LocalAddress(socket, family, ip, port) && family == IdSocketOS::FamilyIPv6
                ? IdSocketOS::FamilyIPv6
                : IdSocketOS::FamilyIPv4;
  RefreshLocal();
  RefreshRemote();
}

void TIdSocketHandle::CloseRaw(TIdStackSocket socket) {
  if (socket != IdInvalidSocket) IdSocketOS::Close(socket);
}

// Moves ownership without a system call. The other handle must end up invalid, or its destructor
// would close the socket now held here; TIdConnectAttempts relies on this when it destroys the
// winning attempt after taking it over. The self check keeps a handle from wiping its own socket.
void TIdSocketHandle::TakeOver(TIdSocketHandle& other) {
  if (&other == this) return;
  handle_ = other.handle_;
  family_ = other.family_;
  IP = std::move(other.IP);
  Port = other.Port;
  remote_ip_ = std::move(other.remote_ip_);
  remote_port_ = other.remote_port_;
  other.handle_ = IdInvalidSocket;
  // A moved-from string has unspecified content, so it is cleared explicitly.
  other.IP.clear();
  other.Port = 0;
  other.remote_ip_.clear();
  other.remote_port_ = 0;
}

bool TIdSocketHandle::WaitReadable(int timeout_ms) {
  return Wait(timeout_ms, false);
}

bool TIdSocketHandle::WaitWritable(int timeout_ms) {
  return Wait(timeout_ms, true);
}

// One wait of the system's; a failure raises.
bool TIdSocketHandle::WaitOnce(int timeout_ms, bool for_writing) {
  const int ready = IdSocketOS::Wait(handle_, timeout_ms, for_writing);
  if (ready < 0) RaiseLast();
  return ready > 0;
}

bool TIdSocketHandle::Wait(int timeout_ms, bool for_writing) {
  if (!IsOpen())
    throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
  // Read once per wait: a change of IdleTimeOut made by a handler takes effect from the next wait.
  const int slice = TIdAntiFreeze::WaitSlice();
  if (slice <= 0) return WaitOnce(timeout_ms, for_writing);
  // With an idle hook the wait goes in slices, and the hook gets a turn after each one.
  const bool unlimited = timeout_ms < 0;
  int remaining = timeout_ms;
  for (;;) {
    // The last slice is shortened to what is left: 600 ms with slices of 250 waits 250, 250 and
    // 100. A timeout of 0 polls once, and then `remaining` is 0 and the wait ends.
    int wait = unlimited || slice < remaining ? slice : remaining;
    bool ready = WaitOnce(wait, for_writing);
    // The hook is told whether the slice passed without the socket becoming ready; by default it
    // pumps only in that case.
    TIdAntiFreeze::DoProcess(!ready);
    if (ready) return true;
    if (!unlimited) {
      remaining -= wait;
      if (remaining <= 0) return false;
    }
    // A handler run by the hook may have closed the socket.
    if (!IsOpen())
      throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
  }
}

int TIdSocketHandle::ReceiveBytes(void* buffer, int size) {
  return IdSocketOS::Receive(handle_, buffer, size, false);
}

int TIdSocketHandle::ReceiveBytesIfReady(void* buffer, int size) {
  return IdSocketOS::Receive(handle_, buffer, size, true);
}

int TIdSocketHandle::SpliceToPipe(int pipe_fd, int size, bool& pipe_refused) {
  return IdSocketOS::SpliceToPipe(handle_, pipe_fd, size, pipe_refused);
}

int TIdSocketHandle::SendBytes(const void* buffer, int size) {
  return IdSocketOS::Send(handle_, buffer, size);
}

void TIdSocketHandle::SetNonBlocking(bool non_blocking) {
  if (!IdSocketOS::SetNonBlocking(handle_, non_blocking)) RaiseLast();
}

void TIdSocketHandle::ShutdownAndClose(bool reset_local) {
  // Sending is shut down while the descriptor is still valid, because ResetBinding closes it.
  if (IsOpen()) IdSocketOS::ShutdownSending(handle_);
  ResetBinding(reset_local);
}

void TIdSocketHandle::ResetBinding(bool reset_local) {
  if (IsOpen()) IdSocketOS::Close(handle_);
  // Invalidated right after the close, so neither a second reset nor the destructor closes the
  // same descriptor again.
  handle_ = IdInvalidSocket;
  remote_ip_.clear();
  remote_port_ = 0;
  if (reset_local) {
    IP.clear();
    Port = 0;
  }
}

void TIdSocketHandle::RefreshLocal() {
  int family = 0;
  // The reported family is dropped; `family_` keeps the value set when the socket was opened,
  // accepted or taken over.
  IdSocketOS::LocalAddress(handle_, family, IP, Port);
}

void TIdSocketHandle::RefreshRemote() {
  int family = 0;
  IdSocketOS::PeerAddress(handle_, family, remote_ip_, remote_port_);
}
