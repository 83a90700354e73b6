#include "transport/IdTLSIntercept.h"

#include <string>

#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdTLSBackend.h"

namespace {

using IdTLSBackend::TStep;

// The address literal of a host as a URL names it ("[::1]" for IPv6), without brackets.
std::string WithoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

struct TIdTLSIntercept::Session {
  std::unique_ptr<IdTLSBackend::TChannel> channel;
  bool established = false;
  // The last read ended wanting more from the socket: whatever the library still holds is part
  // of a record that has not fully arrived.
  bool wants_socket = false;
  // The stream ended (or failed) behind data already handed out: the next receive reports it
  // without waiting for the socket.
  bool end_pending = false;
};

namespace {

// A channel with the context it was made in, while its connection waits for a later client.
struct TKeptChannel : TIdInterceptState {
  // Released in reverse: the channel before the context it belongs to.
  std::unique_ptr<IdTLSBackend::TContext> context;
  std::unique_ptr<TIdTLSIntercept::Session> session;
  ~TKeptChannel() override { session.reset(); }
};

}  // namespace

TIdTLSIntercept::TIdTLSIntercept(TComponent* owner) : TIdSSLConnectionIntercept(owner) {}

TIdTLSIntercept::~TIdTLSIntercept() {
  session_.reset();
  context_.reset();
}

bool TIdTLSIntercept::LibraryLoaded() {
  return IdTLSBackend::LibraryLoaded();
}

bool TIdTLSIntercept::Established() const {
  return session_ != nullptr && session_->established;
}

void TIdTLSIntercept::Attach(TIdSocketHandle* socket) {
  // A new connection starts a new channel; the handshake waits for the first receive or send.
  session_.reset();
  TIdSSLConnectionIntercept::Attach(socket);
}

std::unique_ptr<TIdInterceptState> TIdTLSIntercept::TakeState() {
  auto kept = std::make_unique<TKeptChannel>();
  // Only an established channel is worth keeping; without one the connection goes as plain.
  if (session_ != nullptr && session_->established) {
    kept->session = std::move(session_);
    kept->context = std::move(context_);
  }
  session_.reset();
  TIdSSLConnectionIntercept::Detach();
  return kept;
}

void TIdTLSIntercept::AdoptState(TIdSocketHandle* socket,
                                 std::unique_ptr<TIdInterceptState> state) {
  session_.reset();
  auto* kept = dynamic_cast<TKeptChannel*>(state.get());
  if (kept != nullptr && kept->session != nullptr) {
    context_ = std::move(kept->context);
    session_ = std::move(kept->session);
  }
  Socket = socket;
}

std::string TIdTLSIntercept::StateKey() const {
  // Every part with its length in front, so that no two settings give the same text.
  std::string key;
  for (const std::string* part :
       {&HostName, &TrustFile, TrustDirectory ? &*TrustDirectory : nullptr}) {
    if (part == nullptr) {
      key += "-;";
      continue;
    }
    key += std::to_string(part->size()) + ":" + *part + ";";
  }
  return key;
}

void TIdTLSIntercept::Detach() {
  // The socket is closed already: no close-notify can go out, and none is needed.
  session_.reset();
  TIdSSLConnectionIntercept::Detach();
}

bool TIdTLSIntercept::HasPendingData() {
  if (session_ == nullptr || !session_->established) return Socket != nullptr;
  const Session& session = *session_;
  return session.end_pending || session.channel->HasBuffered(session.wants_socket);
}

void TIdTLSIntercept::WaitForSocket(IdTLSBackend::TStep want) {
  const bool ready = want == TStep::WantWrite ? Socket->WaitWritable(WaitTimeout)
                                              : Socket->WaitReadable(WaitTimeout);
  if (!ready) TIdStack::RaiseSocketFailure(WsaError::TimedOut);
}

void TIdTLSIntercept::Open() {
  if (session_ != nullptr && session_->established) return;
  if (Socket == nullptr || !Socket->IsOpen())
    throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
  if (context_ == nullptr) context_ = IdTLSBackend::MakeContext({TrustFile, TrustDirectory});

  if (session_ == nullptr) {
    const std::string host = WithoutBrackets(HostName);
    if (host.empty()) throw EIdTLSError(std::string(IdResourceStrings::RSTLSNoPeerName));
    auto session = std::make_unique<Session>();
    session->channel = IdTLSBackend::OpenChannel(*context_, *Socket, host);
    // Every wait goes through the socket layer's bounded waits instead of blocking in the
    // library.
    Socket->SetNonBlocking(true);
    session_ = std::move(session);
  }

  for (;;) {
    const TStep step = session_->channel->Handshake();
    if (step == TStep::Done) break;
    WaitForSocket(step);
  }
  session_->established = true;
}

int TIdTLSIntercept::ReceiveData(char* buffer, int size) {
  Open();
  Session& session = *session_;
  IdTLSBackend::TChannel& channel = *session.channel;
  // Records are taken while the socket has them, up to the whole buffer: fewer, larger blocks
  // for whoever reads the connection.
  size_t total = 0;
  while (total < static_cast<size_t>(size)) {
    size_t got = 0;
    const TStep step = channel.Read(buffer + total, static_cast<size_t>(size) - total, got);
    if (step == TStep::Done) {
      session.wants_socket = false;
      total += got;
      continue;
    }
    session.wants_socket = step == TStep::WantRead;
    if (total > 0) {
      // What arrived goes out first; a close or failure shows again at the next receive.
      session.end_pending = step != TStep::WantRead;
      channel.Forget();
      break;
    }
    session.end_pending = false;
    switch (step) {
      case TStep::WantRead:
        // Only the channel's own records were there: the connection waits for more.
        TIdStack::SetLastError(WsaError::WouldBlock);
        return -1;
      case TStep::WantWrite:
        WaitForSocket(step);
        continue;
      default:
        return channel.End();
    }
  }
  return static_cast<int>(total);
}

int TIdTLSIntercept::SendData(const char* buffer, int count) {
  Open();
  IdTLSBackend::TChannel& channel = *session_->channel;
  for (;;) {
    size_t written = 0;
    const TStep step = channel.Write(buffer, static_cast<size_t>(count), written);
    switch (step) {
      case TStep::Done:
        return static_cast<int>(written);
      case TStep::WantRead:
      case TStep::WantWrite:
        WaitForSocket(step);
        continue;
      default:
        return channel.End();
    }
  }
}
