// Where the HTTP client connects: straight to the origin, to a proxy that is asked for absolute
// addresses, or through a proxy's CONNECT tunnel to an https:// origin.
#include "http/IdBase64.h"
#include "http/IdHTTP.h"
#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "support/IdURI.h"
#include "transport/IdIntercept.h"

void TIdHTTP::HostStep(const std::string& protocol, const std::string& host, int32_t port,
                       int32_t default_port) {
  if (host.empty()) {
    // A relative address stays with the current server, port included.
    request_host_ = Host;
    return;
  }
  const int32_t effective = port == -1 ? default_port : port;
  if (IsConnected() && !(EqualText(host, Host) && effective == Port)) CloseConnection();
  Host = host;
  request_host_ = host;
  request_port_ = port;
  if (!protocol.empty()) request_protocol_ = protocol;
  Port = effective;
}

bool TIdHTTP::SelectTarget(const std::string& protocol, const std::string& host, int32_t port) {
  TIdConnectionIntercept* intercept = Intercept();
  auto* secure_intercept = dynamic_cast<TIdSSLConnectionIntercept*>(intercept);
  const bool https = EqualText(protocol, "HTTPS");
  // A connection carries one scheme: it is reused only for the same one. An address without a
  // scheme stays with the current connection's.
  const bool keep_scheme = protocol.empty();
  if (!request_->ProxyServer.empty()) {
    const int32_t tunnel_port = port == -1 ? 443 : port;
    // https:// goes through a CONNECT tunnel when a secure-channel intercept is attached; any
    // other address (and https:// without one) is asked of the proxy with its absolute address.
    const bool tunnel = secure_intercept != nullptr && (keep_scheme ? tunnel_ : https);
    // An open connection serves the next request only when it leads to the same proxy and,
    // inside a tunnel, to the same destination.
    if (IsConnected()) {
      const bool same_proxy = EqualText(Host, request_->ProxyServer) && Port == request_->ProxyPort;
      const bool same_tunnel =
          tunnel == tunnel_ && (!tunnel || host.empty() ||
                                (EqualText(host, tunnel_host_) && tunnel_port == tunnel_port_));
      if (!same_proxy || !same_tunnel) CloseConnection();
    }
    Host = request_->ProxyServer;
    Port = request_->ProxyPort;
    if (!host.empty()) {
      request_host_ = host;
      request_port_ = port;
    }
    if (!protocol.empty()) request_protocol_ = protocol;
    // A relative address stays in the current tunnel.
    if (!host.empty()) {
      tunnel_host_ = host;
      tunnel_port_ = tunnel_port;
    }
    tunnel_version_ = HTTPVersionText(ProtocolVersion);
    if (intercept != nullptr) {
      if (secure_intercept != nullptr) {
        intercept->OnConnect = [this](TComponent*) { OpenTunnel(); };
        tunnel_hooked_ = true;
        secure_intercept->HostName = tunnel_host_;
        SetInterceptEnabled(tunnel);
      } else {
        intercept->OnConnect = nullptr;
        tunnel_hooked_ = false;
      }
    }
    tunnel_ = tunnel;
    return true;
  }
  tunnel_ = false;
  if (https || (keep_scheme && secure_intercept != nullptr && InterceptEnabled())) {
    if (secure_intercept == nullptr)
      throw EIdInterceptPropInvalid(std::string(IdResourceStrings::RSInterceptPropInvalid));
    if (IsConnected() && !InterceptEnabled()) CloseConnection();
    HostStep(protocol, host, port, 443);
    SetInterceptEnabled(true);
    secure_intercept->HostName = Host;
    return false;
  }
  if (secure_intercept != nullptr && InterceptEnabled()) {
    // http:// goes out in the clear, on a connection of its own.
    if (IsConnected()) CloseConnection();
    SetInterceptEnabled(false);
  }
  HostStep(protocol, host, port, 80);
  return false;
}

std::string TIdHTTP::Authority(const std::string& host, int32_t port) const {
  const int32_t default_port = EqualText(request_protocol_, "HTTPS") ? 443 : 80;
  if (port == -1 || port == default_port) return BracketedHost(host);
  return BracketedHost(host) + ":" + IntToStr(port);
}

std::string TIdHTTP::RequestAuthority() const {
  return Authority(request_host_, request_port_);
}

void TIdHTTP::OpenTunnel() {
  SetInterceptEnabled(false);
  // A checked destination goes by its address; the name stays with the secure channel, for the
  // server name and the certificate check.
  const std::string& destination = proxy_target_ip_.empty() ? tunnel_host_ : proxy_target_ip_;
  std::string request = "CONNECT " + BracketedHost(destination) + ":" + IntToStr(tunnel_port_) +
                        " HTTP/" + tunnel_version_ + "\r\n";
  // The proxy's credentials go to the proxy only, never into the tunnel.
  if (!request_->ProxyUsername.empty()) {
    request += "Proxy-Authorization: Basic " +
               EncodeBase64(request_->ProxyUsername + ":" + request_->ProxyPassword) + "\r\n";
  }
  WriteText(request + "\r\n");
  std::string status = ReadResponseLine();
  while (!ReadResponseLine().empty()) {
  }
  // A refused tunnel must not carry the request to the proxy itself.
  SplitOff(status, " ");
  std::string code_text = status;
  const int32_t code = StrToIntDef(SplitOff(code_text, " ", false), 0);
  if (code / 100 != 2) {
    CloseConnection();
    throw EIdProtocolReplyError(code, status);
  }
  SetInterceptEnabled(true);
}
