#pragma once
// The HTTP client: HEAD / GET / POST over one kept-alive connection, bodies framed by length,
// chunked coding or close, redirects, proxies and Basic credentials.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "http/IdHTTPFraming.h"
#include "http/IdHeaderInfo.h"
#include "http/IdHeaderList.h"
#include "rtl/Classes.h"
#include "support/IdGlobal.h"
#include "transport/IdTCPClient.h"

class TIdKeptConnections;

enum class TIdHTTPProtocolVersion { pv1_0, pv1_1 };
using enum TIdHTTPProtocolVersion;

// The version as a request line writes it after "HTTP/".
inline const char* HTTPVersionText(TIdHTTPProtocolVersion version) {
  return version == pv1_0 ? "1.0" : "1.1";
}

enum class TIdRequestMethod { rmHead, rmGet, rmPost };
using enum TIdRequestMethod;

// Data of a POST: a string list (each line sent with CR LF) or a stream (sent whole); nothing
// else is accepted.
using TIdRequestData = std::variant<std::monostate, const TStringList*, TStream*>;

// Asked before a redirect is followed or accepted: dest may be changed, NumRedirect is a copy,
// Handled enters as HandleRedirects and its final value is the decision.
using TIdHTTPOnRedirectEvent =
    std::function<void(TComponent* Sender, std::string& dest, int32_t& NumRedirect, bool& Handled)>;

class TIdHTTP : public TIdTCPClient {
 public:
  explicit TIdHTTP(TComponent* owner = nullptr);
  ~TIdHTTP() override;

  void Head(const std::string& url);
  // The body goes into stream at its position.
  void Get(const std::string& url, TStream& stream);

  // One exchange (and the redirects it follows); a POST is this with rmPost. response_stream may
  // be null: no body is read.
  virtual void ExecuteRequest(TIdRequestMethod method, const std::string& url,
                              const TIdRequestData& data, TStream* response_stream);
  virtual bool DecideRedirect(std::string& dest, int32_t count);

  // Published settings
  bool HandleRedirects = false;
  TIdHTTPProtocolVersion ProtocolVersion = pv1_1;
  int32_t RedirectMaximum = 15;
  TIdHTTPOnRedirectEvent OnRedirect;
  // Where connections of earlier clients wait (used, not owned; nullptr: none are kept). A
  // request that needs a connection takes a fitting one from there before it opens one, and
  // KeepConnection leaves this client's there.
  TIdKeptConnections* KeptConnections = nullptr;
  // Called when the client's last request is done: the open connection, if it stands between two
  // exchanges with nothing of an answer left on it, goes to KeptConnections for a later client.
  void KeepConnection();

  TIdHeaderInfo& Request() { return *request_; }
  // Copies the given record's fields into the client's own record.
  void SetRequest(const TIdHeaderInfo& request) { request_->Assign(request); }
  TIdHeaderInfo& Response() { return *response_; }
  const TIdHeaderInfo& Response() const { return *response_; }
  int32_t ResponseCode() const { return status_.Code; }
  // The status line without its first word ("200 OK").
  const std::string& ResponseText() const { return status_.Text; }
  // How many status lines this client has read: tells a caller whether a failed request got a
  // response of its own, or left the previous response's fields in place.
  int64_t ResponsesRead() const { return responses_read_; }
  TIdHeaderList& RawHeaders() { return *raw_headers_; }

  int32_t RedirectCount() const { return redirect_count_; }
  const std::string& RequestHost() const { return request_host_; }
  // What the "Host" line carries: RequestHost, with the port when the URL named one other than
  // its scheme's default.
  std::string RequestAuthority() const;
  // "host" or "host:port" for the current scheme, with brackets around an IPv6 address.
  std::string Authority(const std::string& host, int32_t port) const;
  const std::string& RequestProtocol() const { return request_protocol_; }
  const std::string& TunnelHost() const { return tunnel_host_; }
  int32_t TunnelPort() const { return tunnel_port_; }
  const std::string& TunnelVersion() const { return tunnel_version_; }

  // Routing and tunnels (IdHTTPRoute.cpp). Chooses where to connect for a URL's protocol, host
  // and port (-1: none named); true when a proxy is used.
  bool SelectTarget(const std::string& protocol, const std::string& host, int32_t port);
  // The CONNECT exchange with a proxy, run when a secure-channel intercept is attached and the
  // address is https://.
  void OpenTunnel();
  // Reading each framing (IdHTTPBody.cpp). Reads the body of the response just parsed into
  // `stream`; nothing without a stream.
  void ReadBody(TStream* stream);

 private:
  void HostStep(const std::string& protocol, const std::string& host, int32_t port,
                int32_t default_port);
  // A line of the response; a close in the middle of a line is a close.
  std::string ReadResponseLine();
  void ReadStatusLine();
  void ReadHeaderBlock();
  // Closes the connection after a failure, whose exception is the one the caller sees.
  void CloseQuietly();
  // Closes the connection when it cannot carry another exchange.
  void FinishExchange();
  // Everything that makes an open connection fit the request about to be sent (see
  // TIdKeptConnections), for the state SelectTarget left.
  std::string ConnectionKey() const;
  // Adopts a kept connection that fits the request and is still open; false when none is.
  bool TakeKeptConnection();

  std::unique_ptr<TIdHeaderList> raw_headers_;
  int32_t redirect_count_ = 0;
  std::unique_ptr<TIdHeaderInfo> request_;
  std::unique_ptr<TIdHeaderInfo> response_;
  TIdStatusLine status_;  // of the last response
  int64_t responses_read_ = 0;
  std::string tunnel_host_;
  int32_t tunnel_port_ = 0;
  std::string tunnel_version_;
  std::string request_host_;
  // Through a proxy while target rules are in force: the address the destination was checked at,
  // which the proxy is asked for instead of the name.
  std::string proxy_target_ip_;
  int32_t request_port_ = -1;  // the port the request's URL named; -1: none
  std::string request_protocol_;
  bool response_started_ = false;  // a byte of the current response has arrived
  bool tunnel_hooked_ = false;     // the intercept's OnConnect runs OpenTunnel
  bool tunnel_ = false;            // requests go through a proxy's CONNECT tunnel
  // The open connection has ended an exchange whole and may carry another.
  bool between_exchanges_ = false;
};
