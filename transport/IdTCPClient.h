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

  std::string BoundIP;  // literal local address to bind; empty for any
  // A name, or a literal address of either family (an IPv6 one without brackets). Every address
  // of a name is tried, the way TIdConnectAttempts does it.
  std::string Host;
  // Bound of the whole connect, over every address, in milliseconds (IdTimeoutInfinite: none).
  int32_t ConnectTimeout = IdTimeoutInfinite;
  TNotifyEvent OnConnected;
  int32_t Port = 0;
  bool UseNagle = true;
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
