// The OpenSSL 3 backend of the TLS intercept. libssl is loaded with the first channel, not when
// the program starts, so a program that never opens one does not pay for loading it.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "rtl/SysUtils.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdSystemLibrary.h"
#include "transport/IdTLSBackend.h"

namespace {

// The functions used, resolved at run time from libssl and the libcrypto it brings along. Types
// and constants come from the headers; the header macros that expand to SSL_CTX_ctrl or SSL_ctrl
// are written out as calls of those.
struct TlsLibrary {
  decltype(&::TLS_client_method) TLS_client_method;
  decltype(&::SSL_CTX_new) SSL_CTX_new;
  decltype(&::SSL_CTX_free) SSL_CTX_free;
  decltype(&::SSL_CTX_load_verify_file) SSL_CTX_load_verify_file;
  decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store;
  decltype(&::X509_STORE_add_lookup) X509_STORE_add_lookup;
  decltype(&::X509_LOOKUP_hash_dir) X509_LOOKUP_hash_dir;
  decltype(&::X509_LOOKUP_ctrl) X509_LOOKUP_ctrl;
  decltype(&::X509_get_default_cert_dir) X509_get_default_cert_dir;
  decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify;
  decltype(&::SSL_CTX_set_options) SSL_CTX_set_options;
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
  decltype(&::SSL_new) SSL_new;
  decltype(&::SSL_free) SSL_free;
  decltype(&::SSL_set_fd) SSL_set_fd;
  decltype(&::SSL_set1_host) SSL_set1_host;
  decltype(&::SSL_ctrl) SSL_ctrl;
  decltype(&::SSL_get0_param) SSL_get0_param;
  decltype(&::SSL_connect) SSL_connect;
  decltype(&::SSL_read_ex) SSL_read_ex;
  decltype(&::SSL_write_ex) SSL_write_ex;
  decltype(&::SSL_get_error) SSL_get_error;
  decltype(&::SSL_get_verify_result) SSL_get_verify_result;
  decltype(&::SSL_pending) SSL_pending;
  decltype(&::SSL_has_pending) SSL_has_pending;
  decltype(&::SSL_CTX_set_default_read_buffer_len) SSL_CTX_set_default_read_buffer_len;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
  decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string;
  decltype(&::ERR_get_error) ERR_get_error;
  decltype(&::ERR_clear_error) ERR_clear_error;
  decltype(&::ERR_reason_error_string) ERR_reason_error_string;
};

[[noreturn]] void RaiseTLS(std::string_view format, const std::string& detail) {
  throw EIdTLSError(Format(format, detail));
}

// The library loaded for the first channel: libcrypto comes along with it.
constexpr const char* kLibraryName = "libssl.so.3";

bool g_loaded = false;

// What one receive from the socket may take in with read-ahead: a few full records.
constexpr size_t kReadAheadBuffer = 64 * 1024;

// Loads the library once; a failure is raised again at every later attempt. The handle is never
// closed: the library keeps state of its own until the process ends.
const TlsLibrary& Library() {
  static TlsLibrary library;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    IdSystemLibrary::TResolver resolve(IdSystemLibrary::Load(kLibraryName));
#define TARNWICK_RESOLVE(name) resolve(library.name, #name)
    TARNWICK_RESOLVE(TLS_client_method);
    TARNWICK_RESOLVE(SSL_CTX_new);
    TARNWICK_RESOLVE(SSL_CTX_free);
    TARNWICK_RESOLVE(SSL_CTX_load_verify_file);
    TARNWICK_RESOLVE(SSL_CTX_get_cert_store);
    TARNWICK_RESOLVE(X509_STORE_add_lookup);
    TARNWICK_RESOLVE(X509_LOOKUP_hash_dir);
    TARNWICK_RESOLVE(X509_LOOKUP_ctrl);
    TARNWICK_RESOLVE(X509_get_default_cert_dir);
    TARNWICK_RESOLVE(SSL_CTX_set_verify);
    TARNWICK_RESOLVE(SSL_CTX_set_options);
    TARNWICK_RESOLVE(SSL_CTX_ctrl);
    TARNWICK_RESOLVE(SSL_new);
    TARNWICK_RESOLVE(SSL_free);
    TARNWICK_RESOLVE(SSL_set_fd);
    TARNWICK_RESOLVE(SSL_set1_host);
    TARNWICK_RESOLVE(SSL_ctrl);
    TARNWICK_RESOLVE(SSL_get0_param);
    TARNWICK_RESOLVE(SSL_connect);
    TARNWICK_RESOLVE(SSL_read_ex);
    TARNWICK_RESOLVE(SSL_write_ex);
    TARNWICK_RESOLVE(SSL_get_error);
    TARNWICK_RESOLVE(SSL_get_verify_result);
    TARNWICK_RESOLVE(SSL_pending);
    TARNWICK_RESOLVE(SSL_has_pending);
    TARNWICK_RESOLVE(SSL_CTX_set_default_read_buffer_len);
    TARNWICK_RESOLVE(X509_VERIFY_PARAM_set1_ip_asc);
    TARNWICK_RESOLVE(X509_verify_cert_error_string);
    TARNWICK_RESOLVE(ERR_get_error);
    TARNWICK_RESOLVE(ERR_clear_error);
    TARNWICK_RESOLVE(ERR_reason_error_string);
#undef TARNWICK_RESOLVE
    if (!resolve.Complete()) {
      failure = kLibraryName;
      return;
    }
    g_loaded = true;
  });
  if (!failure.empty()) RaiseTLS(IdResourceStrings::RSTLSLibraryNotLoaded, failure);
  return library;
}

// The reason of the oldest error the library queued, in its own words; the queue is emptied.
std::string QueuedReason(const TlsLibrary& ssl) {
  std::string reason;
  for (unsigned long error = ssl.ERR_get_error(); error != 0; error = ssl.ERR_get_error()) {
    if (!reason.empty()) continue;
    const char* text = ssl.ERR_reason_error_string(error);
    reason = text != nullptr ? text : Format("error %d", static_cast<int64_t>(error));
  }
  return reason.empty() ? std::string("unknown error") : reason;
}

// How a read or write that waiting cannot mend ends: 0 for the peer's close (with or without its
// close-notify), -1 with the socket error set, or an exception for a failure of the channel.
int EndOfFailedCall(const TlsLibrary& ssl, int error, int system_error) {
  switch (error) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      ssl.ERR_clear_error();
      if (system_error == 0) return 0;
      TIdStack::SetLastError(TIdStack::TranslateErrno(system_error));
      return -1;
    default:
      RaiseTLS(IdResourceStrings::RSTLSConnectionFailed, QueuedReason(ssl));
  }
}

class TOpenSSLContext : public IdTLSBackend::TContext {
 public:
  explicit TOpenSSLContext(const TlsLibrary& library) : ssl(library) {}
  ~TOpenSSLContext() override {
    if (ctx != nullptr) ssl.SSL_CTX_free(ctx);
  }
  const TlsLibrary& ssl;
  SSL_CTX* ctx = nullptr;
};

class TOpenSSLChannel : public IdTLSBackend::TChannel {
 public:
  using TStep = IdTLSBackend::TStep;

  explicit TOpenSSLChannel(const TlsLibrary& library) : ssl(library) {}
  ~TOpenSSLChannel() override {
    if (handle != nullptr) ssl.SSL_free(handle);
  }

  TStep Handshake() override;
  TStep Read(char* buffer, size_t size, size_t& moved) override;
  TStep Write(const char* buffer, size_t size, size_t& moved) override;
  int End() override { return EndOfFailedCall(ssl, error_, system_error_); }
  void Forget() override { ssl.ERR_clear_error(); }
  bool HasBuffered(bool wants_socket) const override {
    return ssl.SSL_pending(handle) > 0 || (!wants_socket && ssl.SSL_has_pending(handle) == 1);
  }

  const TlsLibrary& ssl;
  SSL* handle = nullptr;

 private:
  // The step a call of the library that did not succeed came to; its error is kept for End().
  TStep Failed(int result);

  int error_ = SSL_ERROR_NONE;
  int system_error_ = 0;
};

TOpenSSLChannel::TStep TOpenSSLChannel::Failed(int result) {
  system_error_ = errno;
  error_ = ssl.SSL_get_error(handle, result);
  switch (error_) {
    case SSL_ERROR_WANT_READ:
      return TStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TStep::WantWrite;
    default:
      return TStep::Ended;
  }
}

TOpenSSLChannel::TStep TOpenSSLChannel::Handshake() {
  ssl.ERR_clear_error();
  errno = 0;
  const int result = ssl.SSL_connect(handle);
  if (result == 1) return TStep::Done;
  const TStep step = Failed(result);
  if (step != TStep::Ended) return step;
  const long verify = ssl.SSL_get_verify_result(handle);
  if (verify != X509_V_OK) {
    ssl.ERR_clear_error();
    RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, ssl.X509_verify_cert_error_string(verify));
  }
  if (error_ == SSL_ERROR_SYSCALL) {
    const std::string reason = QueuedReason(ssl);
    if (system_error_ != 0) {
      RaiseTLS(
          IdResourceStrings::RSTLSHandshakeFailed,
          std::string(IdResourceStrings::SocketErrorText(TIdStack::TranslateErrno(system_error_))));
    }
    if (reason != "unknown error") RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, reason);
    throw EIdTLSError(std::string(IdResourceStrings::RSTLSHandshakeClosed));
  }
  if (error_ == SSL_ERROR_ZERO_RETURN)
    throw EIdTLSError(std::string(IdResourceStrings::RSTLSHandshakeClosed));
  RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, QueuedReason(ssl));
}

TOpenSSLChannel::TStep TOpenSSLChannel::Read(char* buffer, size_t size, size_t& moved) {
  ssl.ERR_clear_error();
  errno = 0;
  moved = 0;
  if (ssl.SSL_read_ex(handle, buffer, size, &moved) == 1) return TStep::Done;
  return Failed(0);
}

TOpenSSLChannel::TStep TOpenSSLChannel::Write(const char* buffer, size_t size, size_t& moved) {
  ssl.ERR_clear_error();
  errno = 0;
  moved = 0;
  if (ssl.SSL_write_ex(handle, buffer, size, &moved) == 1) return TStep::Done;
  return Failed(0);
}

}  // namespace

namespace IdTLSBackend {

std::unique_ptr<TContext> MakeContext(const TTrust& trust) {
  const TlsLibrary& ssl = Library();
  ssl.ERR_clear_error();
  auto context = std::make_unique<TOpenSSLContext>(ssl);
  context->ctx = ssl.SSL_CTX_new(ssl.TLS_client_method());
  if (context->ctx == nullptr) RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
  SSL_CTX* ctx = context->ctx;
  // The trusted CAs: the certificate directory, read one CA at a time as a chain asks for it,
  // and the file, read whole. The directory is always named here, the default one too, so that
  // the library never looks for one in the environment itself.
  X509_LOOKUP* directory =
      ssl.X509_STORE_add_lookup(ssl.SSL_CTX_get_cert_store(ctx), ssl.X509_LOOKUP_hash_dir());
  if (directory == nullptr) RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
  const char* directory_name =
      trust.Directory ? trust.Directory->c_str() : ssl.X509_get_default_cert_dir();
  ssl.X509_LOOKUP_ctrl(directory, X509_L_ADD_DIR, directory_name, X509_FILETYPE_PEM, nullptr);
  ssl.ERR_clear_error();
  if (!trust.File.empty() && ssl.SSL_CTX_load_verify_file(ctx, trust.File.c_str()) != 1) {
    RaiseTLS(IdResourceStrings::RSTLSTrustFileNotLoaded, trust.File + ": " + QueuedReason(ssl));
  }
  ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1)
    RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
  // A server that ends the stream without a close-notify has closed it, as browsers take it;
  // a body framed by a length still notices that it came short.
  ssl.SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A send may move part of what it is given, like a socket's send.
  ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE, nullptr);
  // Each receive takes what the socket holds, several records at once, instead of a record's
  // header and then its body: half the system calls or fewer on a large transfer.
  ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  ssl.SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBuffer);
  return context;
}

std::unique_ptr<TChannel> OpenChannel(TContext& context, TIdSocketHandle& socket,
                                      const std::string& host) {
  auto& shared = static_cast<TOpenSSLContext&>(context);
  const TlsLibrary& ssl = shared.ssl;
  ssl.ERR_clear_error();
  auto channel = std::make_unique<TOpenSSLChannel>(ssl);
  channel->handle = ssl.SSL_new(shared.ctx);
  if (channel->handle == nullptr) RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
  SSL* handle = channel->handle;
  if (ssl.SSL_set_fd(handle, static_cast<int>(socket.Handle())) != 1)
    RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
  if (ssl.X509_VERIFY_PARAM_set1_ip_asc(ssl.SSL_get0_param(handle), host.c_str()) != 1) {
    ssl.ERR_clear_error();
    if (ssl.SSL_set1_host(handle, host.c_str()) != 1 ||
        ssl.SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(host.c_str())) != 1)
      RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
  }
  return channel;
}

bool LibraryLoaded() {
  return g_loaded;
}

}  // namespace IdTLSBackend
