#include "transport/IdTCPConnection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "rtl/SysUtils.h"
#include "sockets/IdAntiFreeze.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdGlobal.h"
#include "support/IdResourceStrings.h"
#include "transport/IdBuffer.h"
#include "transport/IdIntercept.h"

namespace {

[[noreturn]] void RaiseClosedGracefully() {
  throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
}

}  // namespace

TIdTCPConnection::TIdTCPConnection(TComponent* owner) : TIdComponent(owner) {
  socket_ = std::make_unique<TIdSocketHandle>();
  receive_block_ = std::make_unique<TIdBuffer>();
  receive_block_->SetSize(32768);
  SendBufferSize = 32768;
  input_queue_ = std::make_unique<TIdBuffer>();
}

TIdTCPConnection::~TIdTCPConnection() {
  if (intercept_) RemoveFreeNotification(intercept_);
  input_queue_.reset();
  receive_block_.reset();
  socket_.reset();  // closes a socket still open, without events
}

int32_t TIdTCPConnection::RecvBufferSize() const {
  return static_cast<int32_t>(receive_block_->Size());
}

void TIdTCPConnection::SetRecvBufferSize(int32_t size) {
  // The block holds nothing from one receive to the next, so a new size takes a fresh block
  // instead of copying the old one's bytes over (which also touched its pages at every start).
  receive_block_->Clear();
  // A receive offered no room would read as the peer's close.
  receive_block_->SetSize(std::max<int32_t>(size, 1));
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* intercept) {
  if (intercept == intercept_) return;
  if (intercept_) RemoveFreeNotification(intercept_);
  intercept_ = intercept;
  if (intercept_)
    FreeNotification(intercept_);
  else
    intercept_enabled_ = false;
}

void TIdTCPConnection::SetInterceptEnabled(bool enabled) {
  if (enabled && !intercept_ && !(ComponentState & csLoading))
    throw EIdInterceptPropIsNil(std::string(IdResourceStrings::RSInterceptPropIsNil));
  intercept_enabled_ = enabled;
}

void TIdTCPConnection::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == intercept_) SetIntercept(nullptr);
}

// ---- Connection state and closing ----

void TIdTCPConnection::NotifyDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::ClearConnectionState() {
  socket_->ResetBinding(true);
  input_queue_->Clear();
  peer_closed_ = false;
}

bool TIdTCPConnection::IsConnected() {
  CheckClosed(false, false);
  return socket_->IsOpen();
}

void TIdTCPConnection::CheckClosed(bool raise_if_closed, bool ignore_queued) {
  if (!peer_closed_ && socket_->IsOpen()) return;
  if (socket_->IsOpen()) DropConnection();
  if (raise_if_closed && (input_queue_->Empty() || ignore_queued)) RaiseClosedGracefully();
}

void TIdTCPConnection::PollClosed(bool raise_if_closed) {
  // Only what has already arrived counts: a look that waited could not see a close still on its
  // way any better, and would cost the wait on every connection that stays open.
  ReceiveFromSocket(raise_if_closed, 0, true);
}

void TIdTCPConnection::CloseConnection() {
  DropConnection();
}

void TIdTCPConnection::DropConnection() {
  if (socket_->IsOpen()) {
    ReportStatus(stDisconnecting, socket_->RemoteIP());
    socket_->ShutdownAndClose(true);
    peer_closed_ = true;
    ReportStatus(stNotConnected, socket_->RemoteIP());
    NotifyDisconnected();
  }
  if (intercept_enabled_ && intercept_) intercept_->Detach();
}

TIdIdleConnection::TIdIdleConnection() = default;

TIdIdleConnection::~TIdIdleConnection() {
  // The channel goes before the socket it runs over.
  InterceptState.reset();
  Socket.reset();
}

std::unique_ptr<TIdIdleConnection> TIdTCPConnection::TakeConnection() {
  auto idle = std::make_unique<TIdIdleConnection>();
  if (intercept_enabled_ && intercept_) {
    idle->Intercepted = true;
    idle->InterceptState = intercept_->TakeState();
  }
  idle->Socket = std::exchange(socket_, std::make_unique<TIdSocketHandle>());
  input_queue_->Clear();
  peer_closed_ = false;
  return idle;
}

void TIdTCPConnection::AdoptConnection(std::unique_ptr<TIdIdleConnection> connection) {
  if (socket_->IsOpen()) DropConnection();
  socket_ = std::move(connection->Socket);
  input_queue_->Clear();
  peer_closed_ = false;
  SetInterceptEnabled(connection->Intercepted);
  if (connection->Intercepted)
    intercept_->AdoptState(socket_.get(), std::move(connection->InterceptState));
}

// ---- Reading ----

bool TIdTCPConnection::WaitForData(int timeout) {
  // A read without a limit of its own waits as long as the connection's silence bound allows.
  const bool silence_bound = timeout == IdTimeoutInfinite && ReadTimeout >= 0;
  if (socket_->WaitReadable(silence_bound ? ReadTimeout : timeout)) return true;
  if (silence_bound) {
    // The peer fell silent: what comes late would be read out of place, so the connection
    // goes, and nobody waits on it again for a goodbye.
    DropConnection();
    TIdStack::RaiseSocketFailure(WsaError::TimedOut);
  }
  return false;
}

int TIdTCPConnection::ReceiveFromSocket(bool raise_if_closed, int timeout, bool to_queue,
                                        TIdBuffer* block) {
  CheckClosed(raise_if_closed, false);
  if (!IsConnected()) return 0;
  if (!block) block = receive_block_.get();

  const bool silence_bound = timeout == IdTimeoutInfinite && ReadTimeout >= 0;
  const int wait = silence_bound ? ReadTimeout : timeout;

  TIdConnectionIntercept* intercept = intercept_enabled_ ? intercept_ : nullptr;
  const int size = static_cast<int>(std::min<int64_t>(block->Size(), INT32_MAX));
  int n;
  if (intercept && intercept->HandlesReceive) {
    // The intercept may bound the wait more tightly than the caller; running past its bound is
    // a failure, not a quiet "nothing yet".
    const int limit = intercept->ReceiveWaitLimit();
    const bool limited = limit >= 0 && (wait < 0 || limit < wait);
    for (;;) {
      // An intercept may hold data it took from the socket earlier, and a readable socket may
      // carry only the intercept's own traffic: it is asked again until it hands out data.
      if (!intercept->HasPendingData()) {
        if (limited) {
          if (!socket_->WaitReadable(limit)) TIdStack::RaiseSocketFailure(WsaError::TimedOut);
        } else if (!WaitForData(timeout)) {
          return 0;
        }
      }
      n = intercept->ReceiveData(block->Memory(), size);
      if (n >= 0 || TIdStack::LastError() != WsaError::WouldBlock) break;
    }
  } else {
    // Bytes that are already there are taken without a readiness wait first: on a busy
    // connection that saves a system call per block. Only an empty socket waits.
    n = socket_->ReceiveBytesIfReady(block->Memory(), size);
    if (n < 0 && TIdStack::LastError() == WsaError::WouldBlock) {
      // A look without a wait ends here, without a readiness call that would only say the same.
      if (timeout == 0 || !WaitForData(timeout)) return 0;
      n = socket_->ReceiveBytes(block->Memory(), size);
    }
  }
  peer_closed_ = n == 0;
  if (n != 0 && TIdStack::CheckResult(n, {WsaError::Shutdown})) {
    n = 0;
    if (socket_->IsOpen()) DropConnection();
    if (input_queue_->Empty()) TIdStack::RaiseSocketFailure(WsaError::Shutdown);
  }
  if (ASCIIFilter && n > 0) {
    char* bytes = block->Memory();
    for (int i = 0; i < n; ++i) bytes[i] = static_cast<char>(bytes[i] & 0x7F);
  }
  if (to_queue)
    input_queue_->Append(block->Memory(), n);
  else
    ReportWork(wmRead, n);
  if (intercept_enabled_ && intercept_) intercept_->Received(block->Memory(), n);
  CheckClosed(raise_if_closed, false);
  return n;
}

int64_t TIdTCPConnection::InputSize() const {
  return input_queue_->Size();
}

std::string TIdTCPConnection::ReadLine(const std::string& terminator, int timeout) {
  const std::string_view term = terminator.empty() ? std::string_view("\n") : terminator;
  line_timed_out_ = false;
  // Bytes already searched without a match are not searched again (apart from the few that
  // could start a terminator split across receives).
  size_t searched = 0;
  size_t found = std::string_view::npos;
  for (;;) {
    const size_t queued = static_cast<size_t>(input_queue_->Size());
    if (queued > 0) {
      const std::string_view text(input_queue_->Memory(), queued);
      const size_t from =
          std::min(queued, searched >= term.size() ? searched - term.size() + 1 : 0);
      found = text.find(term, from);
      if (found != std::string_view::npos) break;
      searched = queued;
      if (input_queue_->Size() > IdMaxLineLength) {
        // A peer that never ends its line would make the queue grow without bound.
        DropConnection();
        RaiseClosedGracefully();
      }
    }
    CheckClosed(true, true);
    if (ReceiveFromSocket(true, timeout, true) == 0) {
      line_timed_out_ = true;
      return std::string();
    }
  }
  std::string line = ExtractText(static_cast<int>(found + term.size()));
  line.resize(found);
  if (terminator.empty() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string TIdTCPConnection::ReadNonEmptyLine() {
  for (;;) {
    std::string line = Trim(ReadLine(std::string(), IdTimeoutInfinite));
    if (!line.empty()) return line;
  }
}

void TIdTCPConnection::ReadBytes(void* buffer, int count) {
  if (count <= 0 || !buffer) return;
  while (input_queue_->Size() < count) {
    // A close with too few bytes queued fails here, leaving them queued.
    CheckClosed(true, true);
    ReceiveFromSocket(true, IdTimeoutInfinite, true);
  }
  std::memcpy(buffer, input_queue_->Memory(), static_cast<size_t>(count));
  ConsumeInput(count);
}

int32_t TIdTCPConnection::ReadInt32(bool convert) {
  uint32_t value = 0;
  ReadBytes(&value, 4);
  if (convert) value = TIdStack::NetToHostLong(value);
  return static_cast<int32_t>(value);
}

std::string TIdTCPConnection::ExtractText(int count) {
  if (count < 0) count = 0;
  if (count > input_queue_->Size())
    throw EIdNotEnoughDataInBuffer(std::string(IdResourceStrings::RSNotEnoughDataInBuffer));
  std::string text(input_queue_->Memory(), static_cast<size_t>(count));
  ConsumeInput(count);
  return text;
}

void TIdTCPConnection::ConsumeInput(int64_t count) {
  input_queue_->RemoveLeading(count);
  ReportWork(wmRead, count);
}

std::string TIdTCPConnection::ReadAvailable() {
  if (!IsConnected()) return std::string();
  ReceiveFromSocket(false, IdTimeoutInfinite, true);
  return ExtractText(static_cast<int>(input_queue_->Size()));
}

std::string TIdTCPConnection::ReadUntilClosed() {
  OpenWorkSpan(wmRead, 0);
  std::string text;
  try {
    while (IsConnected()) text += ReadAvailable();
  } catch (...) {
    CloseWorkSpan(wmRead);
    throw;
  }
  CloseWorkSpan(wmRead);
  return text;
}

void TIdTCPConnection::ReadToStream(TStream& stream, int64_t byte_count, bool until_closed) {
  if (byte_count == -1 && !until_closed) {
    // The prefix counts up to 4 GiB; a negative count would make no sense.
    byte_count = static_cast<uint32_t>(ReadInt32(true));
  }
  if (byte_count >= 0) {
    const int64_t position = stream.Position();
    stream.SetSize(position + byte_count);
    stream.SetPosition(position);
  }
  if (until_closed) {
    byte_count = std::numeric_limits<int64_t>::max();
    OpenWorkSpan(wmRead, 0);
  } else {
    if (byte_count < 0) byte_count = 0;
    OpenWorkSpan(wmRead, byte_count);
  }
  try {
    const int64_t k = std::min(input_queue_->Size(), byte_count);
    if (k > 0) {
      stream.WriteBuffer(input_queue_->Memory(), k);
      input_queue_->RemoveLeading(k);
      byte_count -= k;
    }
    // The socket's bytes go straight to the stream through one block, never through the queue,
    // or, where a pipe sink takes them, into its pipe without passing through memory at all.
    TSpliceRun splice(*this, stream);
    TIdBuffer block;
    while (IsConnected() && byte_count > 0) {
      const int size = static_cast<int>(std::min<int64_t>(byte_count, RecvBufferSize()));
      const int spliced = splice.Move(!until_closed, size);
      if (spliced >= 0) {
        byte_count -= spliced;
        continue;
      }
      block.SetSize(size);
      const int n = ReceiveFromSocket(!until_closed, IdTimeoutInfinite, false, &block);
      stream.WriteBuffer(block.Memory(), n);
      byte_count -= n;
    }
  } catch (...) {
    CloseWorkSpan(wmRead);
    throw;
  }
  CloseWorkSpan(wmRead);
  if (stream.Size() > stream.Position()) stream.SetSize(stream.Position());
}

// ---- Writing ----

void TIdTCPConnection::WriteBytes(const void* buffer, int count) {
  if (count <= 0 || !buffer) return;
  CheckClosed(true, true);
  const char* bytes = static_cast<const char*>(buffer);
  int offset = 0;
  while (offset < count) {
    TIdConnectionIntercept* intercept = intercept_enabled_ ? intercept_ : nullptr;
    int s;
    if (intercept && intercept->HandlesSend) {
      s = intercept->SendData(bytes + offset, count - offset);
    } else {
      s = socket_->SendBytes(bytes + offset, count - offset);
      TIdAntiFreeze::DoProcess(false);
    }
    peer_closed_ = s == 0;
    CheckClosed(true, false);
    // A send that moved nothing closed this side above; with bytes still queued CheckClosed does
    // not raise, and trying again would never end.
    if (s == 0) RaiseClosedGracefully();
    if (TIdStack::CheckResult(s, {WsaError::Shutdown})) {
      DropConnection();
      TIdStack::RaiseSocketFailure(WsaError::Shutdown);
    }
    ReportWork(wmWrite, s);
    if (intercept_enabled_ && intercept_) intercept_->Sent(bytes + offset, count - offset);
    offset += s;
  }
}

void TIdTCPConnection::WriteText(const std::string& text) {
  if (!text.empty()) WriteBytes(text.data(), static_cast<int>(text.size()));
}

void TIdTCPConnection::WriteLine(const std::string& text) {
  WriteText(text + "\r\n");
}

void TIdTCPConnection::WriteLines(const TStringList& lines) {
  for (const std::string& line : lines) WriteLine(line);
}

void TIdTCPConnection::WriteInt32(int32_t value, bool convert) {
  uint32_t bytes = static_cast<uint32_t>(value);
  if (convert) bytes = TIdStack::HostToNetLong(bytes);
  WriteBytes(&bytes, 4);
}

void TIdTCPConnection::WriteFromStream(TStream& stream, bool from_start, bool with_size) {
  if (from_start) stream.SetPosition(0);
  const int64_t n = stream.Size() - stream.Position();
  if (with_size) WriteInt32(static_cast<int32_t>(n), true);
  OpenWorkSpan(wmWrite, n);
  try {
    const int64_t chunk = std::max<int32_t>(SendBufferSize, 1);
    auto block = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(chunk));
    for (;;) {
      const int64_t m = std::min(stream.Size() - stream.Position(), chunk);
      if (m <= 0) break;
      const int64_t got = stream.Read(block.get(), m);
      if (got <= 0) throw EIdNoDataToRead(std::string(IdResourceStrings::RSNoDataToRead));
      WriteBytes(block.get(), static_cast<int>(got));
    }
  } catch (...) {
    CloseWorkSpan(wmWrite);
    throw;
  }
  CloseWorkSpan(wmWrite);
}
