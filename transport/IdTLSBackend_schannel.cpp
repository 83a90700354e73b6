// The Schannel backend of the TLS intercept (Windows): the channel over one socket. secur32 and
// crypt32 are loaded with the first channel, not when the program starts, so a program that never
// opens one does not pay for loading them (IdTLSLibrary_schannel.cpp). Schannel's own check of the
// server is switched off and never relied on (some implementations accept any certificate through
// it): once the handshake is done, the protocol must be TLS 1.2 or newer, and the server's
// certificate is checked as IdTLSTrust_schannel.cpp says.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdTLSBackend.h"
#include "transport/IdTLSBackend_schannel.h"

namespace {

using IdTLSBackend::TStep;
using namespace IdSchannel;

// What Schannel is asked for: a stream with its own buffers for the tokens, and no check of the
// server of its own.
constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_MANUAL_CRED_VALIDATION;

// Room for received records: several full ones at a time, as one receive of the socket gives
// them. A handshake message longer than that (a large chain) may take it up to kLargestInput.
constexpr size_t kReceiveBlock = 64 * 1024;
constexpr size_t kLargestInput = 256 * 1024;

// The content type of a TLS record that holds an alert (the first byte of its header).
constexpr unsigned char kAlertRecord = 21;

class TSchannelChannel : public IdTLSBackend::TChannel {
 public:
  TSchannelChannel(TSchannelContext& context, TIdSocketHandle& socket, const std::string& host)
      : lib_(context.lib),
        context_(context),
        socket_(socket),
        host_(host),
        address_(TIdStack::IsIPLiteral(host)) {}
  ~TSchannelChannel() override {
    if (have_handle_) lib_.sspi->DeleteSecurityContext(&handle_);
  }

  TStep Handshake() override;
  TStep Read(char* buffer, size_t size, size_t& moved) override;
  TStep Write(const char* buffer, size_t size, size_t& moved) override;
  int End() override;
  // The outcome of a call that came to Ended is kept: every later call comes to it again.
  void Forget() override {}
  bool HasBuffered(bool wants_socket) const override {
    return plain_size_ > 0 || (!wants_socket && begin_ < end_ && !incomplete_);
  }

 private:
  enum class TState { Handshaking, Open, Ended };

  // One call of InitializeSecurityContext with what was received; Done when the handshake came
  // to its end, else what must happen first. Failures raise.
  TStep Negotiate();
  void HandshakeStep();
  // Checks the protocol and the server's certificate; failures raise.
  void Verify();
  // Decrypts the next record of the received bytes.
  void Decrypt();
  // Sends what is queued: 1 when all went, 0 when the socket would block, -1 on failure (the
  // error in TIdStack::LastError()).
  int Flush();
  // Receives into the free room: the count, 0 when the peer closed, -1 with the error.
  int Receive();
  // Runs a renegotiation the server asked for inside Read or Write.
  TStep Renegotiate();
  TStep EndWith(int socket_error, std::string failure = {});
  void AppendToken(SecBuffer& token);

  const SchannelLibrary& lib_;
  TSchannelContext& context_;
  TIdSocketHandle& socket_;
  const std::string host_;
  const bool address_;

  CtxtHandle handle_{};
  bool have_handle_ = false;
  TState state_ = TState::Handshaking;
  // InitializeSecurityContext is to be called before anything more is received: at the start,
  // after it passed back bytes it had not taken, and when the server asks for renegotiation.
  bool call_now_ = true;
  ULONG request_ = kRequest;
  SecPkgContext_StreamSizes sizes_{};
  // The server passed every check over TLS 1.3.
  bool verified_tls13_ = false;

  // Received bytes not yet taken by Schannel: [begin_, end_) of input_. `incomplete_`: they are
  // part of a record only. Decrypted bytes stay where they were decrypted until handed out:
  // [plain_, plain_ + plain_size_).
  std::vector<char> input_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool incomplete_ = false;
  size_t plain_ = 0;
  size_t plain_size_ = 0;

  // Records to send, from `sent_` on, and the count of the caller's bytes the last one holds.
  std::string output_;
  size_t sent_ = 0;
  size_t queued_plain_ = 0;

  // How the stream ended: a failure of the channel, a socket error, or the peer's close.
  std::string failure_;
  int socket_error_ = 0;
};

void TSchannelChannel::AppendToken(SecBuffer& token) {
  if (token.pvBuffer == nullptr) return;
  output_.append(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
  lib_.sspi->FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
}

int TSchannelChannel::Flush() {
  while (sent_ < output_.size()) {
    const int sent =
        socket_.SendBytes(output_.data() + sent_,
                          static_cast<int>(std::min<size_t>(output_.size() - sent_, 1 << 30)));
    if (sent < 0) return TIdStack::LastError() == WsaError::WouldBlock ? 0 : -1;
    if (sent == 0) return 0;
    sent_ += static_cast<size_t>(sent);
  }
  output_.clear();
  sent_ = 0;
  return 1;
}

int TSchannelChannel::Receive() {
  if (begin_ > 0) {
    std::memmove(input_.data(), input_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (input_.empty()) input_.resize(kReceiveBlock);
  if (end_ == input_.size()) {
    if (input_.size() >= kLargestInput) {
      TIdStack::SetLastError(0);
      failure_ = Format(IdResourceStrings::RSTLSConnectionFailed,
                        "a message larger than " + std::to_string(kLargestInput) + " bytes");
      return -1;
    }
    input_.resize(std::min(input_.size() * 2, kLargestInput));
  }
  const int got =
      socket_.ReceiveBytes(input_.data() + end_, static_cast<int>(input_.size() - end_));
  if (got > 0) {
    end_ += static_cast<size_t>(got);
    incomplete_ = false;
  }
  return got;
}

void TSchannelChannel::HandshakeStep() {
  SecBuffer in[2] = {
      {static_cast<unsigned long>(end_ - begin_), SECBUFFER_TOKEN,
       input_.empty() ? nullptr : input_.data() + begin_},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
  // A name is the server name sent and looked up in the session cache; an address sends none.
  std::string target = address_ ? std::string() : host_;
  ULONG attributes = 0;
  const SECURITY_STATUS status = lib_.sspi->InitializeSecurityContextA(
      &context_.credentials, have_handle_ ? &handle_ : nullptr, address_ ? nullptr : target.data(),
      request_, 0, 0, have_handle_ ? &in_desc : nullptr, 0, have_handle_ ? nullptr : &handle_,
      &out_desc, &attributes, nullptr);
  if (!have_handle_ && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) have_handle_ = true;
  AppendToken(out[0]);
  call_now_ = false;
  switch (status) {
    case SEC_E_INCOMPLETE_MESSAGE:
      incomplete_ = true;
      return;
    case SEC_I_INCOMPLETE_CREDENTIALS:
      // The server asks for a client certificate: go on without one, with the same input.
      if ((request_ & ISC_REQ_USE_SUPPLIED_CREDS) == 0) {
        request_ |= ISC_REQ_USE_SUPPLIED_CREDS;
        call_now_ = true;
        return;
      }
      break;
    case SEC_E_OK:
    case SEC_I_CONTINUE_NEEDED:
      // Bytes Schannel did not take (the next record, or the first data) stay for the next call.
      begin_ = in[1].BufferType == SECBUFFER_EXTRA
                   ? end_ - std::min<size_t>(in[1].cbBuffer, end_ - begin_)
                   : end_;
      if (status == SEC_I_CONTINUE_NEEDED) {
        call_now_ = begin_ < end_;
        return;
      }
      // TLS 1.3's messages after the handshake (session tickets) cannot change the server: only
      // a first handshake or a TLS 1.2 renegotiation is checked.
      if (!verified_tls13_) Verify();
      state_ = TState::Open;
      return;
    default:
      break;
  }
  // The alert Schannel may have made for the server goes out if the socket takes it now.
  Flush();
  RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, StatusWords(status));
}

TStep TSchannelChannel::Negotiate() {
  for (;;) {
    const int flushed = Flush();
    if (flushed == 0) return TStep::WantWrite;
    if (flushed < 0) {
      RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed,
               std::string(IdResourceStrings::SocketErrorText(TIdStack::LastError())));
    }
    if (state_ != TState::Handshaking) return TStep::Done;
    if (!call_now_ && (begin_ == end_ || incomplete_)) {
      const int got = Receive();
      if (got == 0) throw EIdTLSError(std::string(IdResourceStrings::RSTLSHandshakeClosed));
      if (got < 0) {
        if (!failure_.empty()) throw EIdTLSError(failure_);
        if (TIdStack::LastError() == WsaError::WouldBlock) return TStep::WantRead;
        RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed,
                 std::string(IdResourceStrings::SocketErrorText(TIdStack::LastError())));
      }
    }
    HandshakeStep();
  }
}

void TSchannelChannel::Verify() {
  SecPkgContext_ConnectionInfo info{};
  SECURITY_STATUS status =
      lib_.sspi->QueryContextAttributesA(&handle_, SECPKG_ATTR_CONNECTION_INFO, &info);
  if (status != SEC_E_OK) RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, StatusWords(status));
  // Asked for, but not every implementation keeps to what it was asked.
  if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0)
    RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, "protocol older than TLS 1.2");
  const bool tls13 = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;

  CheckServerCertificate(context_, handle_, host_, address_);

  status = lib_.sspi->QueryContextAttributesA(&handle_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK || sizes_.cbMaximumMessage == 0)
    RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, StatusWords(status));
  verified_tls13_ = tls13;
}

TStep TSchannelChannel::Handshake() {
  return Negotiate();
}

void TSchannelChannel::Decrypt() {
  SecBuffer buffers[4] = {
      {static_cast<unsigned long>(end_ - begin_), SECBUFFER_DATA, input_.data() + begin_},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
  // The record's content type, from its header: decrypting may overwrite it.
  const unsigned char content_type = static_cast<unsigned char>(input_[begin_]);
  const SECURITY_STATUS status = lib_.sspi->DecryptMessage(&handle_, &description, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    incomplete_ = true;
    return;
  }
  size_t extra = 0;
  for (const SecBuffer& buffer : buffers) {
    if (buffer.BufferType == SECBUFFER_EXTRA)
      extra = std::min<size_t>(buffer.cbBuffer, end_ - begin_);
    if (buffer.BufferType != SECBUFFER_DATA || buffer.cbBuffer == 0) continue;
    // Decrypted in place: the bytes lie inside the record they came from.
    const char* data = static_cast<const char*>(buffer.pvBuffer);
    if (data < input_.data() + begin_ || data + buffer.cbBuffer > input_.data() + end_) {
      EndWith(0, Format(IdResourceStrings::RSTLSConnectionFailed, "record outside its buffer"));
      return;
    }
    plain_ = static_cast<size_t>(data - input_.data());
    plain_size_ = buffer.cbBuffer;
  }
  begin_ = end_ - extra;
  switch (status) {
    case SEC_E_OK:
      // Wine's Schannel takes the close-notify alert without saying so (Windows says
      // SEC_I_CONTEXT_EXPIRED): an alert that gave nothing and no failure is the peer's close, or
      // the relay would wait for a server that waits for it.
      if (plain_size_ == 0 && content_type == kAlertRecord) EndWith(0);
      return;
    case SEC_I_CONTEXT_EXPIRED:
      // The server's close-notify: an orderly end.
      plain_size_ = 0;
      EndWith(0);
      return;
    case SEC_I_RENEGOTIATE:
      // A handshake message after the handshake: Schannel takes it, with what follows it.
      plain_size_ = 0;
      state_ = TState::Handshaking;
      call_now_ = true;
      return;
    default:
      plain_size_ = 0;
      EndWith(0, Format(IdResourceStrings::RSTLSConnectionFailed, StatusWords(status)));
  }
}

TStep TSchannelChannel::EndWith(int socket_error, std::string failure) {
  state_ = TState::Ended;
  socket_error_ = socket_error;
  if (failure_.empty()) failure_ = std::move(failure);
  return TStep::Ended;
}

int TSchannelChannel::End() {
  if (!failure_.empty()) throw EIdTLSError(failure_);
  if (socket_error_ != 0) {
    TIdStack::SetLastError(socket_error_);
    return -1;
  }
  return 0;
}

TStep TSchannelChannel::Renegotiate() {
  try {
    return Negotiate();
  } catch (const EIdTLSError& e) {
    return EndWith(0, e.what());
  }
}

TStep TSchannelChannel::Read(char* buffer, size_t size, size_t& moved) {
  moved = 0;
  for (;;) {
    if (plain_size_ > 0) {
      const size_t count = std::min(size, plain_size_);
      std::memcpy(buffer, input_.data() + plain_, count);
      plain_ += count;
      plain_size_ -= count;
      moved = count;
      return TStep::Done;
    }
    if (state_ == TState::Ended) return TStep::Ended;
    if (state_ == TState::Handshaking) {
      const TStep step = Renegotiate();
      if (step != TStep::Done) return step;
      continue;
    }
    // A record of ours still queued goes out before the socket is waited on for the answer.
    const int flushed = Flush();
    if (flushed == 0) return TStep::WantWrite;
    if (flushed < 0) return EndWith(TIdStack::LastError());
    if (begin_ < end_ && !incomplete_) {
      Decrypt();
      continue;
    }
    const int got = Receive();
    if (got > 0) continue;
    if (got == 0) return EndWith(0);
    if (!failure_.empty()) return EndWith(0);
    if (TIdStack::LastError() == WsaError::WouldBlock) return TStep::WantRead;
    return EndWith(TIdStack::LastError());
  }
}

TStep TSchannelChannel::Write(const char* buffer, size_t size, size_t& moved) {
  moved = 0;
  if (state_ == TState::Ended) return TStep::Ended;
  if (state_ == TState::Handshaking) {
    const TStep step = Renegotiate();
    if (step != TStep::Done) return step;
  }
  if (queued_plain_ == 0) {
    // Whatever else is queued (a handshake answer) goes first.
    const int flushed = Flush();
    if (flushed == 0) return TStep::WantWrite;
    if (flushed < 0) return EndWith(TIdStack::LastError());
    const size_t count = std::min<size_t>(size, sizes_.cbMaximumMessage);
    output_.assign(sizes_.cbHeader + count + sizes_.cbTrailer, '\0');
    std::memcpy(output_.data() + sizes_.cbHeader, buffer, count);
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, output_.data()},
        {static_cast<unsigned long>(count), SECBUFFER_DATA, output_.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, output_.data() + sizes_.cbHeader + count},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = lib_.sspi->EncryptMessage(&handle_, 0, &description, 0);
    if (status != SEC_E_OK) {
      output_.clear();
      return EndWith(0, Format(IdResourceStrings::RSTLSConnectionFailed, StatusWords(status)));
    }
    // The trailer may come out shorter than its room.
    output_.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    queued_plain_ = count;
  }
  // The caller's bytes count as moved once their record is all sent; until then the same call
  // comes again.
  const int flushed = Flush();
  if (flushed == 0) return TStep::WantWrite;
  if (flushed < 0) return EndWith(TIdStack::LastError());
  moved = queued_plain_;
  queued_plain_ = 0;
  return TStep::Done;
}

}  // namespace

namespace IdTLSBackend {

std::unique_ptr<TContext> MakeContext(const TTrust& trust) {
  const SchannelLibrary& lib = Library();
  auto context = std::make_unique<TSchannelContext>(lib);
  // The file's certificates replace the Windows store; a certificate directory means nothing
  // here.
  if (!trust.File.empty()) LoadTrustFile(*context, trust.File);
  AcquireCredentials(*context);
  return context;
}

std::unique_ptr<TChannel> OpenChannel(TContext& context, TIdSocketHandle& socket,
                                      const std::string& host) {
  return std::make_unique<TSchannelChannel>(static_cast<TSchannelContext&>(context), socket, host);
}

bool LibraryLoaded() {
  return IdSchannel::Loaded();
}

}  // namespace IdTLSBackend
