#include "transport/IdTCPClient.h"

#include <optional>
#include <vector>

#include "sockets/IdConnectAttempts.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdSocketOS.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdIntercept.h"

TIdTCPClient::TIdTCPClient(TComponent* owner)
    : TIdTCPConnection(owner), socks_info_(std::make_unique<TSocksInfo>()) {
  UseNagle = true;
}

// An open socket is closed by the socket handle, without status events.
TIdTCPClient::~TIdTCPClient() {
  socks_info_.reset();
}

void TIdTCPClient::NotifyConnected() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClient::Refuse(const std::string& rule) {
  throw EIdTargetRefused(std::string(IdResourceStrings::RSTargetRefused), rule);
}

std::string TIdTCPClient::CheckedProxyTarget(const std::string& host, int32_t port) {
  const std::string& name = TargetName.empty() ? host : TargetName;
  if (std::optional<std::string> rule = TargetPolicy->CheckName(name)) Refuse(*rule);
  std::vector<std::string> addresses;
  try {
    addresses = TIdStack::ResolveAddresses(host);
  } catch (const EIdSocketError& e) {
    Refuse("the relay cannot resolve " + host + " itself (" + std::to_string(e.ErrorNumber) + ")");
  }
  std::optional<std::string> first_rule;
  for (const std::string& address : addresses) {
    std::optional<std::string> rule = TargetPolicy->Check(name, address, port & 0xFFFF, PortRule);
    if (!rule) return address;
    if (!first_rule) first_rule = std::move(rule);
  }
  Refuse(first_rule ? *first_rule : "no address");
}

bool TIdTCPClient::AdmitsTarget(const std::string& ip) const {
  if (!Guarded() || hop_is_proxy_) return true;
  if (ip.empty()) return false;
  const std::string& name = TargetName.empty() ? Host : TargetName;
  return !TargetPolicy->CheckName(name) && !TargetPolicy->Check(name, ip, Port & 0xFFFF, PortRule);
}

void TIdTCPClient::OpenConnection() {
  TIdSocketHandle& socket = Socket();
  if (socket.IsOpen())
    throw EIdAlreadyConnected(std::string(IdResourceStrings::RSAlreadyConnected));
  ClearConnectionState();
  std::string tried_ip;  // the address of the attempt started last
  try {
    const bool via_socks = socks_info_->Version != svNoSocks;
    const std::string& hop_host = via_socks ? socks_info_->Host : Host;
    const int32_t hop_port = via_socks ? socks_info_->Port : Port;
    checked_address_.clear();
    const bool guarded = Guarded() && !hop_is_proxy_;
    const std::string& target_name = TargetName.empty() ? Host : TargetName;
    // Through SOCKS the destination is resolved here, once, and the proxy gets that address.
    if (guarded && via_socks) checked_address_ = CheckedProxyTarget(Host, Port);
    // A name the rules refuse as such is not even looked up.
    if (guarded && !via_socks) {
      if (std::optional<std::string> rule = TargetPolicy->CheckName(target_name)) Refuse(*rule);
    }
    if (!TIdStack::IsIPLiteral(hop_host)) ReportStatus(stResolving, hop_host);
    const std::vector<std::string> addresses = TIdStack::ResolveAddresses(hop_host);
    TIdConnectAttempts attempts;
    // Directly, the one lookup whose answers are judged is the one connected to.
    std::optional<std::string> first_refusal;
    if (guarded && !via_socks) {
      attempts.Admit = [&](const std::string& ip) {
        std::optional<std::string> rule =
            TargetPolicy->Check(target_name, ip, hop_port & 0xFFFF, PortRule);
        if (rule && !first_refusal) first_refusal = std::move(rule);
        return !rule;
      };
    }
    attempts.BoundIP = BoundIP;
    attempts.Timeout = ConnectTimeout;
    attempts.OnAttempt = [this, &tried_ip](const std::string& ip) {
      tried_ip = ip;
      ReportStatus(stConnecting, ip);
    };
    if (!UseNagle) {
      attempts.OnSocket = [](TIdSocketHandle& attempt) {
        attempt.SetOption(IdSocketOS::LevelTcp, IdSocketOS::OptionNoDelay, 1);
      };
    }
    if (!attempts.Connect(socket, addresses, hop_port)) {
      if (attempts.AllRefused()) Refuse(first_refusal ? *first_refusal : "no address");
      TIdStack::RaiseSocketFailure(TIdStack::LastError());
    }
    if (guarded && !via_socks) checked_address_ = socket.RemoteIP();
  } catch (...) {
    try {
      // A failed connect holds no socket; it ends with the events of a connection that closes.
      ReportStatus(stDisconnecting, tried_ip);
      ReportStatus(stNotConnected, tried_ip);
      NotifyDisconnected();
      CloseConnection();
    } catch (...) {
    }
    throw;
  }
  // From here on a failure leaves the connection open for the caller to close.
  if (socks_info_->Version != svNoSocks) {
    // The SOCKS exchange goes over the plain socket: an intercept starts on the connection that
    // the proxy makes, not on the one to the proxy.
    const bool intercept_enabled = InterceptEnabled();
    SetInterceptEnabled(false);
    try {
      TIdSocksChannel channel{[this](const std::string& bytes) {
                                WriteBytes(bytes.data(), static_cast<int>(bytes.size()));
                              },
                              [this](uint8_t* buffer, int count) { ReadBytes(buffer, count); }};
      NegotiateSocks(*socks_info_, {Host, Port, checked_address_}, channel);
    } catch (...) {
      SetInterceptEnabled(intercept_enabled);
      throw;
    }
    SetInterceptEnabled(intercept_enabled);
  }
  if (InterceptEnabled() && Intercept()) Intercept()->Attach(&socket);
  ReportStatus(stConnected, socket.RemoteIP());
  NotifyConnected();
}

std::string TIdTCPClient::OpenAndReadAll() {
  OpenConnection();
  std::string text;
  try {
    text = ReadUntilClosed();
  } catch (...) {
    CloseConnection();
    throw;
  }
  CloseConnection();
  return text;
}
