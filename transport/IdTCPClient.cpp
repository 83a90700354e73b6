#include "transport/IdTCPClient.h"

#include <vector>

#include "sockets/IdConnectAttempts.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdResourceStrings.h"
#include "transport/IdIntercept.h"

namespace {
constexpr int kLevelTcp = 6;
constexpr int kOptionNoDelay = 1;
}  // namespace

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
    if (!TIdStack::IsIPLiteral(hop_host)) ReportStatus(stResolving, hop_host);
    const std::vector<std::string> addresses = TIdStack::ResolveAddresses(hop_host);
    TIdConnectAttempts attempts;
    attempts.BoundIP = BoundIP;
    attempts.Timeout = ConnectTimeout;
    attempts.OnAttempt = [this, &tried_ip](const std::string& ip) {
      tried_ip = ip;
      ReportStatus(stConnecting, ip);
    };
    if (!UseNagle) {
      attempts.OnSocket = [](TIdSocketHandle& attempt) {
        attempt.SetOption(kLevelTcp, kOptionNoDelay, 1);
      };
    }
    if (!attempts.Connect(socket, addresses, hop_port))
      TIdStack::RaiseSocketFailure(TIdStack::LastError());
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
      NegotiateSocks(*this);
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
