#pragma once
// A connection that opens its own outgoing TCP connection, directly or through SOCKS.
#include <cstdint>
#include <memory>
#include <string>

#include "transport/IdSocks.h"
#include "transport/IdTCPConnection.h"

class TIdTCPClient : public TIdTCPConnection {
 public:
  explicit TIdTCPClient(TComponent* owner = nullptr);
  ~TIdTCPClient() override;

  std::string BoundIP;  // dotted local address to bind; empty for any
  std::string Host;
  TNotifyEvent OnConnected;
  int32_t Port = 0;
  bool UseNagle = true;
  // Longest wait in milliseconds for a connect (to the destination or to the SOCKS server) to be
  // answered; when it passes the connect fails with 10060 "Connection timed out."
  // IdTimeoutInfinite leaves it to the system.
  int32_t ConnectTimeout = IdTimeoutInfinite;
  TSocksInfo& SocksInfo() { return *socks_info_; }
  const TSocksInfo& SocksInfo() const { return *socks_info_; }
  // Copies the settings; the given object stays with the caller.
  void SetSocksInfo(const TSocksInfo& info) { socks_info_->CopySocksInfo(info); }

  virtual void NotifyConnected();
  virtual void OpenConnection();
  virtual std::string OpenAndReadAll();

 private:
  std::unique_ptr<TSocksInfo> socks_info_;
};
