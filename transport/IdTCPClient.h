#pragma once
// A connection that opens its own outgoing TCP connection, directly or through SOCKS.
#include <cstdint>
#include <memory>
#include <string>

#include "transport/IdSocks.h"
#include "transport/IdTCPConnection.h"
#include "transport/IdTargetPolicy.h"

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
  // Asked before every connect (used, not owned; nullptr or no rule in force: every target).
  // Directly, each address of the destination is judged before it is tried, and only admitted
  // ones are. Through SOCKS the client resolves the destination itself and gives the proxy the
  // address it checked, never the name.
  const TIdTargetPolicy* TargetPolicy = nullptr;
  // Which ports below 1024 the policy admits for the destination.
  TIdPortRule PortRule = TIdPortRule::prAny;
  // The name the policy judges the destination by, when Host is not the name as written (an FTP
  // data connection goes to its server's address); empty: Host.
  std::string TargetName;
  int32_t Port = 0;
  bool UseNagle = true;
  TSocksInfo& SocksInfo() { return *socks_info_; }
  const TSocksInfo& SocksInfo() const { return *socks_info_; }
  // Copies the settings; the given object stays with the caller.
  void SetSocksInfo(const TSocksInfo& info) { socks_info_->CopySocksInfo(info); }

  virtual void NotifyConnected();
  virtual void OpenConnection();
  virtual std::string OpenAndReadAll();

  // The address the destination was checked at, empty when none was; through SOCKS it is what
  // the proxy is asked to connect to.
  const std::string& CheckedAddress() const { return checked_address_; }
  // Whether the target rules in force admit `ip` as the address of the destination (Host, or
  // TargetName, at Port), as a connect would judge it: asked before a connection made earlier
  // serves this client. Without rules, or while the hop is a proxy, always; an unknown address
  // (empty) never under rules.
  bool AdmitsTarget(const std::string& ip) const;

 protected:
  bool Guarded() const { return TargetPolicy != nullptr && TargetPolicy->InForce(); }
  // Set while the connection goes to an HTTP proxy: the proxy is the caller's choice, and the
  // caller checks the targets it asks the proxy for.
  bool hop_is_proxy_ = false;
  // Resolves a destination that a proxy will be asked for, checks its addresses and returns the
  // first admitted one; raises EIdTargetRefused when none is, or when the name cannot be
  // resolved here (a proxy would resolve it out of our sight).
  std::string CheckedProxyTarget(const std::string& host, int32_t port);

 private:
  // Raises EIdTargetRefused for `rule`.
  [[noreturn]] static void Refuse(const std::string& rule);

  std::string checked_address_;
  std::unique_ptr<TSocksInfo> socks_info_;
};
