#pragma once
// TLS under any connection: an intercept that encrypts with the system's TLS library (OpenSSL on
// POSIX, through the backend of transport/IdTLSBackend.h) and checks the server the way browsers
// do (the trusted CAs, the host name or address the connection was opened for, TLS 1.2 at
// least). Nothing turns the checks off.
//
// The TLS library is loaded when the first channel opens, not when the program starts, so a
// program that never opens one does not pay for loading it. The handshake runs at the first
// receive or send after the connection is attached, so whatever the connection does before that
// (a SOCKS exchange, a proxy's CONNECT tunnel) goes over the plain socket first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transport/IdIntercept.h"
#include "transport/IdTCPConnection.h"

namespace IdTLSBackend {
class TContext;
enum class TStep;
}  // namespace IdTLSBackend

class TIdTLSIntercept : public TIdSSLConnectionIntercept {
 public:
  explicit TIdTLSIntercept(TComponent* owner = nullptr);
  ~TIdTLSIntercept() override;

  // The CAs trusted besides those of the certificate directory: a file of PEM certificates,
  // read whole when the first channel opens (empty: none). The directory (TrustDirectory, or
  // unset for the library's default, where the system keeps its CAs) is read one CA at a time as
  // a chain asks for it: the whole system bundle read at once would cost a megabyte of memory
  // for the one CA a server needs. Both are given here; the library reads no environment.
  std::string TrustFile;
  std::optional<std::string> TrustDirectory;

  // Longest wait for the socket in milliseconds, during the handshake, a send or a receive
  // (IdTimeoutInfinite: no bound). Past it the operation fails as timed out (10060).
  int32_t WaitTimeout = IdTimeoutInfinite;

  void Attach(TIdSocketHandle* socket) override;
  void Detach() override;
  int ReceiveData(char* buffer, int size) override;
  int SendData(const char* buffer, int count) override;
  bool HasPendingData() override;
  int ReceiveWaitLimit() const override { return WaitTimeout; }
  // An established channel moves with its connection, with the trust it was checked against:
  // only an intercept with the same trust and the same host name adopts it.
  std::unique_ptr<TIdInterceptState> TakeState() override;
  void AdoptState(TIdSocketHandle* socket, std::unique_ptr<TIdInterceptState> state) override;
  std::string StateKey() const override;

  // Whether the handshake of the attached connection has completed.
  bool Established() const;

  // Whether this process has loaded the TLS library.
  static bool LibraryLoaded();

  // One attached connection's channel (IdTLSIntercept.cpp).
  struct Session;

 private:
  // Runs the handshake once per attached connection.
  void Open();
  // Waits for what the TLS library asked for (to read or to write), up to WaitTimeout.
  void WaitForSocket(IdTLSBackend::TStep want);

  // Made with the first channel, kept for the next ones.
  std::unique_ptr<IdTLSBackend::TContext> context_;
  std::unique_ptr<Session> session_;  // one per attached connection
};
