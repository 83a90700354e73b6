#include "transport/IdSimpleServer.h"

#include <chrono>

#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"

namespace {
// Each readiness poll of a waiting accept lasts this long. A zero wait would
// spin the processor until the peer connects; the idle hook still gets its turn after every poll,
// so an AbortAccept from an event handler is noticed within this time.
constexpr int kIdleAcceptWait = 100;
}  // namespace

TIdSimpleServer::TIdSimpleServer(TComponent* owner) : TIdTCPConnection(owner) {
  BoundPort = 0;
  listening_socket_ = IdInvalidSocket;
}

// A listening socket that is still open is held by the socket handle, which closes it.
TIdSimpleServer::~TIdSimpleServer() = default;

void TIdSimpleServer::AbortAccept() {
  accept_aborted_ = true;
}

void TIdSimpleServer::ClearConnectionState() {
  TIdTCPConnection::ClearConnectionState();
  accept_aborted_ = false;
  listen_started_ = false;
}

void TIdSimpleServer::BindListener() {
  TIdSocketHandle& socket = Socket();
  try {
    // The listener takes the family of the address it is bound to (IPv4 when that is empty).
    socket.OpenSocket(TIdStack::FamilyOf(BoundIP));
    listening_socket_ = socket.Handle();
    socket.IP = BoundIP;
    socket.Port = BoundPort;
    socket.BindSocket();
  } catch (...) {
    listening_socket_ = IdInvalidSocket;
    throw;
  }
}

void TIdSimpleServer::StartListening() {
  // A listener bound earlier survives the reset of the connection state.
  TIdSocketHandle kept;
  if (listening_socket_ != IdInvalidSocket) kept.TakeOver(Socket());
  ClearConnectionState();
  if (listening_socket_ == IdInvalidSocket)
    BindListener();
  else
    Socket().TakeOver(kept);
  Socket().ListenSocket(1);
  listen_started_ = true;
}

bool TIdSimpleServer::AcceptConnection() {
  if (!listen_started_) StartListening();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AcceptTimeout);
  accept_timed_out_ = false;
  bool ready = false;
  while (!accept_aborted_ && !ready) {
    int wait = kIdleAcceptWait;
    if (AcceptTimeout >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        accept_timed_out_ = true;
        break;
      }
      if (left < wait) wait = static_cast<int>(left);
    }
    ready = Socket().WaitReadable(wait);
    if (!ready) continue;
    TIdSocketHandle accepted;
    accepted.AcceptFrom(listening_socket_);
    if (!AcceptFromIP.empty() && accepted.RemoteIP() != AcceptFromIP) {
      // Someone else got there first: turn it away and keep waiting for the expected peer.
      ready = false;
      continue;  // `accepted` closes it
    }
    // The handle gives up the listening socket (closed below) for the accepted connection.
    Socket().TakeOver(accepted);
  }
  if (ready) {
    TIdSocketHandle::CloseRaw(listening_socket_);
  } else {
    // The handle still holds the listening socket: close it there, so that it is closed once
    // and the handle no longer names it.
    Socket().ResetBinding(false);
  }
  listening_socket_ = IdInvalidSocket;
  return ready;
}
