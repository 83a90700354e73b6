// The splice path of a connection: socket bytes that a pipe sink takes move into its pipe inside
// the kernel, never through the receive block.
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "transport/IdBuffer.h"
#include "transport/IdPipeSink.h"
#include "transport/IdTCPConnection.h"

TIdTCPConnection::TSpliceRun::TSpliceRun(TIdTCPConnection& connection, TStream& stream)
    : connection_(connection),
      stream_(stream),
      may_splice_(connection.PipeSink != nullptr && !connection.ASCIIFilter &&
                  !(connection.intercept_enabled_ && connection.intercept_)) {}

TIdTCPConnection::TSpliceRun::~TSpliceRun() {
  TIdSocketHandle& socket = *connection_.socket_;
  if (!non_blocking_ || !socket.IsOpen()) return;
  try {
    socket.SetNonBlocking(false);
  } catch (...) {
    // A socket that cannot be switched back has failed; its next use says so.
  }
}

int TIdTCPConnection::TSpliceRun::Move(bool raise_if_closed, int size) {
  const int pipe = may_splice_ ? connection_.PipeSink->PipeFor(stream_) : -1;
  if (pipe < 0) return -1;
  // A splice must not wait inside the kernel for data, where no silence bound holds.
  if (!non_blocking_) {
    connection_.socket_->SetNonBlocking(true);
    non_blocking_ = true;
  }
  const int n = connection_.SpliceFromSocket(raise_if_closed, pipe, size);
  if (n < 0) may_splice_ = false;
  return n;
}

int TIdTCPConnection::SpliceFromSocket(bool raise_if_closed, int pipe, int size) {
  CheckClosed(raise_if_closed, false);
  if (!IsConnected()) return 0;
  bool refused = false;
  // As a receive: bytes already there move at once, and only an empty socket goes through the
  // bounded wait. A full pipe is waited for inside the splice, as a write to it would wait; under
  // a slow reader that is most splices, and it saves a failed splice and a poll on each.
  int n;
  while ((n = socket_->SpliceToPipe(pipe, size, refused)) < 0 && !refused &&
         TIdStack::LastError() == WsaError::WouldBlock) {
    if (!WaitForData(IdTimeoutInfinite)) return 0;
  }
  if (refused) {
    PipeSink->Refused();
    return -1;
  }
  peer_closed_ = n == 0;
  if (n != 0 && TIdStack::CheckResult(n, {WsaError::Shutdown})) {
    n = 0;
    if (socket_->IsOpen()) DropConnection();
    if (input_queue_->Empty()) TIdStack::RaiseSocketFailure(WsaError::Shutdown);
  }
  if (n > 0) PipeSink->Moved(n);
  ReportWork(wmRead, n);
  CheckClosed(raise_if_closed, false);
  return n;
}
