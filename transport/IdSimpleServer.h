#pragma once
// Accepts exactly one inbound TCP connection and then behaves as an ordinary connection on it.
#include <cstdint>
#include <string>

#include "sockets/IdSocketOS.h"
#include "transport/IdTCPConnection.h"

class TIdSimpleServer : public TIdTCPConnection {
 public:
  explicit TIdSimpleServer(TComponent* owner = nullptr);
  ~TIdSimpleServer() override;

  std::string BoundIP;    // literal local address (IPv4 or IPv6) to bind; empty for any IPv4 one
  int32_t BoundPort = 0;  // 0: a free port chosen by the system
  // When set, a connection from any other address is closed and the wait goes on.
  std::string AcceptFromIP;
  // Longest wait for the connection in milliseconds (IdTimeoutInfinite: no limit).
  int32_t AcceptTimeout = IdTimeoutInfinite;
  // Whether the last AcceptConnection gave up because AcceptTimeout passed.
  bool AcceptTimedOut() const { return accept_timed_out_; }

  virtual void AbortAccept();
  virtual void StartListening();
  virtual void BindListener();
  // Waits for and accepts the one connection; false after AbortAccept or AcceptTimeout.
  virtual bool AcceptConnection();
  void ClearConnectionState() override;

 private:
  bool accept_aborted_ = false;
  bool accept_timed_out_ = false;
  TIdStackSocket listening_socket_ = IdInvalidSocket;
  bool listen_started_ = false;
};
