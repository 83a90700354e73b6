#include "http/IdHTTP.h"

#include "http/IdKeptConnections.h"
#include "rtl/SysUtils.h"
#include "sockets/IdSocketHandle.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "support/IdURI.h"
#include "transport/IdIntercept.h"

namespace {

std::string Message(std::string_view text) {
  return std::string(text);
}

const char* MethodPrefix(TIdRequestMethod method) {
  switch (method) {
    case rmHead:
      return "HEAD ";
    case rmGet:
      return "GET ";
    case rmPost:
      return "POST ";
  }
  return "GET ";
}

// "Connection" is a list of tokens; "close" anywhere in it ends the connection.
bool HasCloseToken(const std::string& value) {
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    const std::string token = Trim(std::string_view(value).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (EqualText(token, "close")) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

TIdHTTP::TIdHTTP(TComponent* owner) : TIdTCPClient(owner) {
  Port = 80;
  PortRule = TIdPortRule::prWeb;
  RedirectMaximum = 15;
  HandleRedirects = false;
  request_ = std::make_unique<TIdHeaderInfo>(this);
  response_ = std::make_unique<TIdHeaderInfo>(this);
  raw_headers_ = std::make_unique<TIdHeaderList>();
  ProtocolVersion = pv1_1;
}

TIdHTTP::~TIdHTTP() {
  // The intercept may outlive the client: it must not call back into it.
  if (tunnel_hooked_ && Intercept() != nullptr) Intercept()->OnConnect = nullptr;
  request_.reset();
  response_.reset();
  raw_headers_.reset();
}

void TIdHTTP::Head(const std::string& url) {
  ExecuteRequest(rmHead, url, {}, nullptr);
}

void TIdHTTP::Get(const std::string& url, TStream& stream) {
  ExecuteRequest(rmGet, url, {}, &stream);
}

bool TIdHTTP::DecideRedirect(std::string& dest, int32_t count) {
  bool handled = HandleRedirects;
  if (OnRedirect) {
    int32_t num_redirect = count;
    OnRedirect(this, dest, num_redirect, handled);
  }
  return handled;
}

std::string TIdHTTP::ReadResponseLine() {
  std::string line = ReadLine(std::string(), IdTimeoutInfinite);
  if (LineTimedOut()) {
    // Without a time limit this means the server closed in the middle of a line.
    response_started_ = true;
    throw EIdConnClosedGracefully(Message(IdResourceStrings::RSConnectionClosedGracefully));
  }
  response_started_ = true;
  return line;
}

void TIdHTTP::ReadStatusLine() {
  const std::string line = ReadResponseLine();
  ++responses_read_;
  ParseStatusLine(line, status_);
}

void TIdHTTP::ReadHeaderBlock() {
  raw_headers_->Clear();
  int64_t kept = 0;
  for (std::string line = ReadResponseLine(); !line.empty(); line = ReadResponseLine()) {
    kept += static_cast<int64_t>(line.size()) + 2;
    if (kept > IdMaxLineLength) {
      // A header block that never ends would be kept without bound: give up as on a long line.
      CloseConnection();
      throw EIdConnClosedGracefully(Message(IdResourceStrings::RSConnectionClosedGracefully));
    }
    raw_headers_->Add(std::move(line));
  }
  response_->ParseResponseLines(*raw_headers_);
}

void TIdHTTP::CloseQuietly() {
  try {
    CloseConnection();
  } catch (...) {
  }
}

void TIdHTTP::FinishExchange() {
  const TIdHeaderInfo& response = *response_;
  const bool close = ProtocolVersion == pv1_0 || status_.Version10 ||
                     HasCloseToken(response.Connection) ||
                     // a length next to a chunked coding: the framing is in doubt
                     (BodyFraming(response) == bfChunked && response.HasContentLength) ||
                     // an interim answer: the final one would be read by the next request
                     status_.Code / 100 == 1;
  // A connection kept open is looked at again only when a next request wants it: after the last
  // exchange of a process any look would be for nothing.
  if (close) CloseConnection();
  between_exchanges_ = !close;
}

std::string TIdHTTP::ConnectionKey() const {
  std::string key;
  // Every part with its length in front, so that no two settings give the same text.
  const auto add = [&key](const std::string& part) {
    key += std::to_string(part.size()) + ":" + part + ";";
  };
  add(InterceptEnabled() ? "tls" : "plain");
  add(Host);
  add(IntToStr(Port));
  add(BoundIP);
  const TIdHeaderInfo& request = *request_;
  if (!request.ProxyServer.empty()) {
    add(request.ProxyServer);
    add(IntToStr(request.ProxyPort));
    add(request.ProxyUsername);
    add(request.ProxyPassword);
    // A tunnel leads to one destination, at the address it was checked at.
    add(tunnel_ ? "tunnel" : "forward");
    if (tunnel_) {
      add(tunnel_host_);
      add(IntToStr(tunnel_port_));
      add(proxy_target_ip_);
    }
  }
  const TSocksInfo& socks = SocksInfo();
  if (socks.Version != svNoSocks) {
    add(IntToStr(static_cast<int>(socks.Version)));
    add(socks.Host);
    add(IntToStr(socks.Port));
    add(IntToStr(static_cast<int>(socks.Authentication)));
    add(socks.UserID);
    add(socks.Password);
  }
  // A connection that carried one visitor's credentials never serves another's request, nor one
  // without credentials.
  add(request.Username);
  add(request.Password);
  if (InterceptEnabled() && Intercept() != nullptr) add(Intercept()->StateKey());
  return key;
}

bool TIdHTTP::TakeKeptConnection() {
  if (KeptConnections == nullptr) return false;
  const std::string key = ConnectionKey();
  const auto admitted = [this](const TIdIdleConnection& kept) {
    return AdmitsTarget(kept.TargetIP);
  };
  while (std::unique_ptr<TIdIdleConnection> kept = KeptConnections->Take(key, admitted)) {
    AdoptConnection(std::move(kept));
    // An origin that closed it while it waited is noticed here, without waiting.
    try {
      PollClosed(false);
    } catch (const EIdSocketError&) {
      CloseQuietly();
    }
    if (IsConnected()) return true;
  }
  return false;
}

void TIdHTTP::KeepConnection() {
  const bool whole = between_exchanges_;
  between_exchanges_ = false;
  if (KeptConnections == nullptr || !whole || !IsConnected() || InputSize() != 0) return;
  // A secure channel still holding bytes of its own would hand them to the next request.
  if (InterceptEnabled() && Intercept() != nullptr && Intercept()->HasPendingData()) return;
  const std::string key = ConnectionKey();
  // Through SOCKS the destination was judged at the address the proxy was asked for.
  const std::string target_ip =
      SocksInfo().Version != svNoSocks ? CheckedAddress() : Socket().RemoteIP();
  std::unique_ptr<TIdIdleConnection> idle = TakeConnection();
  idle->TargetIP = target_ip;
  KeptConnections->Keep(key, std::move(idle));
}

void TIdHTTP::ExecuteRequest(TIdRequestMethod method, const std::string& url,
                             const TIdRequestData& data, TStream* response_stream) {
  ++redirect_count_;
  // A call that ends, also by an exception, leaves no count behind for the next one.
  struct CountReset {
    int32_t& count;
    ~CountReset() { count = 0; }
  } count_reset{redirect_count_};

  std::string protocol, host, path, document, port_text, bookmark;
  SplitURI(url, protocol, host, path, document, port_text, bookmark);
  std::string request_uri = path + document;
  const int32_t port = StrToIntDef(port_text, -1);
  const bool proxied = SelectTarget(protocol, host, port);
  // The proxy itself is the caller's choice, not a target to judge; what it is asked for is.
  hop_is_proxy_ = proxied;
  proxy_target_ip_.clear();
  if (proxied && Guarded()) {
    const int32_t default_port = EqualText(request_protocol_, "HTTPS") ? 443 : 80;
    proxy_target_ip_ =
        CheckedProxyTarget(request_host_, request_port_ == -1 ? default_port : request_port_);
  }
  // Inside a tunnel the request goes to the origin itself, in the origin's form.
  if (proxied && !tunnel_) {
    // A relative address stays with the current server, port included. A checked destination
    // goes by its address, so that the proxy cannot resolve the name again to somewhere else;
    // the name stays in "Host".
    request_uri = request_protocol_ + "://" +
                  (proxy_target_ip_.empty() ? RequestAuthority()
                                            : Authority(proxy_target_ip_, request_port_)) +
                  request_uri;
  }

  const TStringList* data_lines = nullptr;
  TStream* data_stream = nullptr;
  if (method == rmPost) {
    if (const auto* lines = std::get_if<const TStringList*>(&data)) data_lines = *lines;
    if (const auto* stream = std::get_if<TStream*>(&data)) data_stream = *stream;
  }

  const bool may_repeat = method == rmHead || method == rmGet;
  bool repeated = false;
  for (;;) {
    between_exchanges_ = false;
    // A close the server sent since the last exchange is noticed here, without waiting; one that
    // is still on its way is what the single repeat below is for. A connection an earlier client
    // left counts as this client's own: checked the same way, and repeated on once.
    if (!repeated && !IsConnected()) {
      TakeKeptConnection();
    } else if (!repeated) {
      try {
        PollClosed(false);
      } catch (const EIdSocketError&) {
        // Reset while it waited: a connection the server gave up, as a close is.
        CloseConnection();
      }
    }
    CheckClosed(false, false);
    const bool reused = IsConnected();
    if (!reused) OpenConnection();

    std::string post_text;
    if (method == rmPost) {
      if (data_lines != nullptr) {
        post_text = data_lines->Text();
        request_->ContentLength = static_cast<int64_t>(post_text.size());
      } else if (data_stream != nullptr) {
        request_->ContentLength = data_stream->Size();
      } else {
        throw EIdObjectTypeNotSupported(Message(IdResourceStrings::RSObjectTypeNotSupported));
      }
    } else {
      request_->ContentLength = 0;
    }
    request_->BuildRequestLines(*raw_headers_);
    if (tunnel_) raw_headers_->SetHeaderValue("Proxy-Authorization", std::string());
    // The whole head goes out in one write.
    std::string head = MethodPrefix(method) + request_uri + " HTTP/" +
                       HTTPVersionText(ProtocolVersion) + "\r\nHost: " + RequestAuthority() +
                       "\r\n";
    for (const std::string& line : *raw_headers_) head += line + "\r\n";
    head += "\r\n";
    head += post_text;

    response_started_ = false;
    try {
      WriteText(head);
      if (data_stream != nullptr) WriteFromStream(*data_stream, true, false);
      ReadStatusLine();
    } catch (const EIdException& e) {
      const bool lost = dynamic_cast<const EIdConnClosedGracefully*>(&e) != nullptr ||
                        dynamic_cast<const EIdSocketError*>(&e) != nullptr;
      // A kept-alive connection the server had already given up: nothing came back, so the
      // request is sent once more on a new connection.
      const bool repeat =
          lost && reused && may_repeat && !repeated && !response_started_ && InputSize() == 0;
      CloseQuietly();
      if (!repeat) throw;
      repeated = true;
      continue;
    } catch (...) {
      CloseQuietly();
      throw;
    }
    break;
  }

  bool is_redirect = false;
  try {
    ReadHeaderBlock();
    is_redirect = (status_.Code / 100 == 3 && status_.Code != 304) || !response_->Location.empty();
    ReadBody(response_stream);
  } catch (...) {
    // The rest of this response would be read as the next one's start.
    CloseQuietly();
    throw;
  }

  if (!is_redirect) {
    if (status_.Code / 100 == 2) {
      FinishExchange();
      return;
    }
    if (InterceptEnabled()) {
      CloseConnection();
    } else {
      FinishExchange();
    }
    throw EIdProtocolReplyError(status_.Code, status_.Text);
  }

  std::string dest = response_->Location;
  if (HandleRedirects && redirect_count_ < RedirectMaximum) {
    if (response_stream != nullptr) response_stream->SetPosition(0);
    FinishExchange();
    if (DecideRedirect(dest, redirect_count_)) ExecuteRequest(method, dest, data, response_stream);
    return;
  }
  FinishExchange();
  if (DecideRedirect(dest, redirect_count_)) {
    response_->Location = dest;
    return;
  }
  throw EIdProtocolReplyError(status_.Code, status_.Text);
}
