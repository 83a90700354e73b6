#include "transport/IdTLSIntercept.h"

#include <dlfcn.h>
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
    void* handle = ::dlopen(TIdTLSIntercept::kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      failure = TIdTLSIntercept::kLibraryName;
      return;
    }
    bool complete = true;
    const auto resolve = [&](auto& function, const char* name) {
      void* symbol = ::dlsym(handle, name);
      if (symbol == nullptr) complete = false;
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
#define TARNWICK_RESOLVE(name) resolve(library.name, #name)
    TARNWICK_RESOLVE(TLS_client_method);
    TARNWICK_RESOLVE(SSL_CTX_new);
    TARNWICK_RESOLVE(SSL_CTX_free);
    TARNWICK_RESOLVE(SSL_CTX_load_verify_file);
    TARNWICK_RESOLVE(SSL_CTX_get_cert_store);
    TARNWICK_RESOLVE(X509_STORE_add_lookup);
    TARNWICK_RESOLVE(X509_LOOKUP_hash_dir);
    TARNWICK_RESOLVE(X509_LOOKUP_ctrl);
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
    if (!complete) {
      failure = TIdTLSIntercept::kLibraryName;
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

// The address literal of a host as a URL names it ("[::1]" for IPv6), without brackets.
std::string WithoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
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

}  // namespace

struct TIdTLSIntercept::Context {
  explicit Context(const TlsLibrary& library) : ssl(library) {}
  ~Context() {
    if (ctx != nullptr) ssl.SSL_CTX_free(ctx);
  }
  const TlsLibrary& ssl;
  SSL_CTX* ctx = nullptr;
};

struct TIdTLSIntercept::Session {
  explicit Session(const TlsLibrary& library) : ssl(library) {}
  ~Session() {
    if (handle != nullptr) ssl.SSL_free(handle);
  }
  const TlsLibrary& ssl;
  SSL* handle = nullptr;
  bool established = false;
  // The last read ended wanting more from the socket: whatever the library still holds is part
  // of a record that has not fully arrived.
  bool wants_socket = false;
  // The stream ended (or failed) behind data already handed out: the next receive reports it
  // without waiting for the socket.
  bool end_pending = false;
};

TIdTLSIntercept::TIdTLSIntercept(TComponent* owner) : TIdSSLConnectionIntercept(owner) {}

TIdTLSIntercept::~TIdTLSIntercept() {
  session_.reset();
  context_.reset();
}

bool TIdTLSIntercept::LibraryLoaded() {
  return g_loaded;
}

bool TIdTLSIntercept::Established() const {
  return session_ != nullptr && session_->established;
}

void TIdTLSIntercept::Attach(TIdSocketHandle* socket) {
  // A new connection starts a new channel; the handshake waits for the first receive or send.
  session_.reset();
  TIdSSLConnectionIntercept::Attach(socket);
}

void TIdTLSIntercept::Detach() {
  // The socket is closed already: no close-notify can go out, and none is needed.
  session_.reset();
  TIdSSLConnectionIntercept::Detach();
}

bool TIdTLSIntercept::HasPendingData() {
  if (session_ == nullptr || !session_->established) return Socket != nullptr;
  const Session& session = *session_;
  if (session.end_pending || session.ssl.SSL_pending(session.handle) > 0) return true;
  return !session.wants_socket && session.ssl.SSL_has_pending(session.handle) == 1;
}

void TIdTLSIntercept::WaitForSocket(int want) {
  const bool ready = want == SSL_ERROR_WANT_WRITE ? Socket->WaitWritable(WaitTimeout)
                                                  : Socket->WaitReadable(WaitTimeout);
  if (!ready) TIdStack::RaiseSocketFailure(WsaError::TimedOut);
}

void TIdTLSIntercept::Open() {
  if (session_ != nullptr && session_->established) return;
  if (Socket == nullptr || !Socket->IsOpen())
    throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
  const TlsLibrary& ssl = Library();
  ssl.ERR_clear_error();

  if (context_ == nullptr) {
    auto context = std::make_unique<Context>(ssl);
    context->ctx = ssl.SSL_CTX_new(ssl.TLS_client_method());
    if (context->ctx == nullptr) RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
    SSL_CTX* ctx = context->ctx;
    // The trusted CAs: the certificate directory, read one CA at a time as a chain asks for it
    // (SSL_CERT_DIR, or OpenSSL's default: the system's CAs), and the file TrustFile names,
    // read whole.
    X509_LOOKUP* directory =
        ssl.X509_STORE_add_lookup(ssl.SSL_CTX_get_cert_store(ctx), ssl.X509_LOOKUP_hash_dir());
    if (directory == nullptr) RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
    if (TrustDirectory.empty()) {
      ssl.X509_LOOKUP_ctrl(directory, X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT, nullptr);
    } else {
      ssl.X509_LOOKUP_ctrl(directory, X509_L_ADD_DIR, TrustDirectory.c_str(), X509_FILETYPE_PEM,
                           nullptr);
    }
    ssl.ERR_clear_error();
    if (!TrustFile.empty() && ssl.SSL_CTX_load_verify_file(ctx, TrustFile.c_str()) != 1) {
      RaiseTLS(IdResourceStrings::RSTLSTrustFileNotLoaded, TrustFile + ": " + QueuedReason(ssl));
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
    context_ = std::move(context);
  }

  if (session_ == nullptr) {
    const std::string host = WithoutBrackets(HostName);
    if (host.empty()) throw EIdTLSError(std::string(IdResourceStrings::RSTLSNoPeerName));
    auto session = std::make_unique<Session>(ssl);
    session->handle = ssl.SSL_new(context_->ctx);
    if (session->handle == nullptr)
      RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
    SSL* handle = session->handle;
    if (ssl.SSL_set_fd(handle, Socket->Handle()) != 1)
      RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
    // An address literal is checked against the certificate's addresses and sends no server
    // name; a name is checked against its names and sent as the server name.
    if (ssl.X509_VERIFY_PARAM_set1_ip_asc(ssl.SSL_get0_param(handle), host.c_str()) != 1) {
      ssl.ERR_clear_error();
      if (ssl.SSL_set1_host(handle, host.c_str()) != 1 ||
          ssl.SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(host.c_str())) != 1)
        RaiseTLS(IdResourceStrings::RSTLSSetupFailed, QueuedReason(ssl));
    }
    // Every wait goes through the socket layer's bounded waits instead of blocking in the
    // library.
    Socket->SetNonBlocking(true);
    session_ = std::move(session);
  }

  SSL* handle = session_->handle;
  for (;;) {
    ssl.ERR_clear_error();
    errno = 0;
    const int result = ssl.SSL_connect(handle);
    if (result == 1) break;
    const int system_error = errno;
    const int error = ssl.SSL_get_error(handle, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      WaitForSocket(error);
      continue;
    }
    const long verify = ssl.SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
      ssl.ERR_clear_error();
      RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, ssl.X509_verify_cert_error_string(verify));
    }
    if (error == SSL_ERROR_SYSCALL) {
      const std::string reason = QueuedReason(ssl);
      if (system_error != 0) {
        RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed,
                 std::string(
                     IdResourceStrings::SocketErrorText(TIdStack::TranslateErrno(system_error))));
      }
      if (reason != "unknown error") RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, reason);
      throw EIdTLSError(std::string(IdResourceStrings::RSTLSHandshakeClosed));
    }
    if (error == SSL_ERROR_ZERO_RETURN)
      throw EIdTLSError(std::string(IdResourceStrings::RSTLSHandshakeClosed));
    RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, QueuedReason(ssl));
  }
  session_->established = true;
}

int TIdTLSIntercept::ReceiveData(char* buffer, int size) {
  Open();
  const TlsLibrary& ssl = session_->ssl;
  SSL* handle = session_->handle;
  // Records are taken while the socket has them, up to the whole buffer: fewer, larger blocks
  // for whoever reads the connection.
  size_t total = 0;
  while (total < static_cast<size_t>(size)) {
    ssl.ERR_clear_error();
    errno = 0;
    size_t got = 0;
    if (ssl.SSL_read_ex(handle, buffer + total, static_cast<size_t>(size) - total, &got) == 1) {
      session_->wants_socket = false;
      total += got;
      continue;
    }
    const int system_error = errno;
    const int error = ssl.SSL_get_error(handle, 0);
    session_->wants_socket = error == SSL_ERROR_WANT_READ;
    if (total > 0) {
      // What arrived goes out first; a close or failure shows again at the next receive.
      session_->end_pending = error != SSL_ERROR_WANT_READ;
      ssl.ERR_clear_error();
      break;
    }
    session_->end_pending = false;
    switch (error) {
      case SSL_ERROR_WANT_READ:
        // Only the channel's own records were there: the connection waits for more.
        TIdStack::SetLastError(WsaError::WouldBlock);
        return -1;
      case SSL_ERROR_WANT_WRITE:
        WaitForSocket(error);
        continue;
      default:
        return EndOfFailedCall(ssl, error, system_error);
    }
  }
  return static_cast<int>(total);
}

int TIdTLSIntercept::SendData(const char* buffer, int count) {
  Open();
  const TlsLibrary& ssl = session_->ssl;
  SSL* handle = session_->handle;
  for (;;) {
    ssl.ERR_clear_error();
    errno = 0;
    size_t written = 0;
    if (ssl.SSL_write_ex(handle, buffer, static_cast<size_t>(count), &written) == 1)
      return static_cast<int>(written);
    const int system_error = errno;
    const int error = ssl.SSL_get_error(handle, 0);
    switch (error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        WaitForSocket(error);
        continue;
      default:
        return EndOfFailedCall(ssl, error, system_error);
    }
  }
}
