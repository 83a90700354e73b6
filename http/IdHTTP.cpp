#include "http/IdHTTP.h"

#include <limits>

#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "support/IdURI.h"
#include "transport/IdIntercept.h"

namespace {

std::string Message(std::string_view text) {
  return std::string(text);
}

const char* VersionText(TIdHTTPProtocolVersion version) {
  return version == pv1_0 ? "1.0" : "1.1";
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

// Beyond any real chunk; keeps position + size far from overflowing.
constexpr int64_t kLargestChunk = (int64_t{1} << 48) - 1;

}  // namespace

std::string EncodeBase64(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(text[i]) << 16 |
                       static_cast<uint8_t>(text[i + 1]) << 8 | static_cast<uint8_t>(text[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = text.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(text[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(text[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TIdHeaderInfo

TIdHeaderInfo::TIdHeaderInfo(TComponent* owner)
    : extra_headers_(std::make_unique<TIdHeaderList>()), owner_(owner) {
  ResetFields();
}

void TIdHeaderInfo::Assign(const TIdHeaderInfo& source) {
  if (&source == this) return;
  Accept = source.Accept;
  AcceptCharSet = source.AcceptCharSet;
  AcceptEncoding = source.AcceptEncoding;
  AcceptLanguage = source.AcceptLanguage;
  ContentEncoding = source.ContentEncoding;
  ContentLanguage = source.ContentLanguage;
  ContentLength = source.ContentLength;
  HasContentLength = source.HasContentLength;
  ContentRangeEnd = source.ContentRangeEnd;
  ContentRangeStart = source.ContentRangeStart;
  ContentRangeInstanceLength = source.ContentRangeInstanceLength;
  HasContentRange = source.HasContentRange;
  ContentType = source.ContentType;
  ContentVersion = source.ContentVersion;
  Date = source.Date;
  Expires = source.Expires;
  extra_headers_->Assign(*source.extra_headers_);
  From = source.From;
  LastModified = source.LastModified;
  LastModifiedText = source.LastModifiedText;
  Location = source.Location;
  Password = source.Password;
  ProxyAuthenticate = source.ProxyAuthenticate;
  ProxyPassword = source.ProxyPassword;
  ProxyPort = source.ProxyPort;
  ProxyServer = source.ProxyServer;
  ProxyUsername = source.ProxyUsername;
  Referer = source.Referer;
  Server = source.Server;
  UserAgent = source.UserAgent;
  Username = source.Username;
  WWWAuthenticate = source.WWWAuthenticate;
}

void TIdHeaderInfo::ResetFields() {
  Accept = "text/html, */*";
  UserAgent = "Mozilla/3.0 (compatible; Tarnwick Library)";
  AcceptCharSet.clear();
  Location.clear();
  Server.clear();
  Connection.clear();
  ContentVersion.clear();
  WWWAuthenticate.clear();
  ContentEncoding.clear();
  ContentLanguage.clear();
  ContentType.clear();
  ProxyServer.clear();
  ProxyUsername.clear();
  ProxyPassword.clear();
  ProxyAuthenticate.clear();
  ContentLength = 0;
  HasContentLength = false;
  ContentRangeStart = 0;
  ContentRangeEnd = 0;
  ContentRangeInstanceLength = -1;
  HasContentRange = false;
  ProxyPort = 0;
  Date = 0;
  LastModified = 0;
  LastModifiedText.clear();
  Expires = 0;
  extra_headers_->Clear();
}

void TIdHeaderInfo::BuildRequestLines(TIdHeaderList& list) const {
  list.Clear();
  const auto add = [&list](const char* prefix, const std::string& value) {
    if (!value.empty()) list.Add(prefix + value);
  };
  add("Accept: ", Accept);
  add("Accept-Charset: ", AcceptCharSet);
  add("Accept-Encoding: ", AcceptEncoding);
  add("Accept-Language: ", AcceptLanguage);
  add("From: ", From);
  add("Referer: ", Referer);
  add("User-Agent: ", UserAgent);
  add("Connection: ", Connection);
  add("Content-Version: ", ContentVersion);
  add("Content-Encoding: ", ContentEncoding);
  add("Content-Language: ", ContentLanguage);
  add("Content-Type: ", ContentType);
  if (ContentLength != 0) list.Add("Content-Length: " + IntToStr(ContentLength));
  if (ContentRangeStart != 0 || ContentRangeEnd != 0) {
    std::string range = "Range: bytes=" + IntToStr(ContentRangeStart) + "-";
    if (ContentRangeEnd != 0) range += IntToStr(ContentRangeEnd);
    list.Add(std::move(range));
  }
  if (!Username.empty())
    list.Add("Authorization: Basic " + EncodeBase64(Username + ":" + Password));
  if (!ProxyServer.empty() && !ProxyUsername.empty()) {
    list.Add("Proxy-Authorization: Basic " + EncodeBase64(ProxyUsername + ":" + ProxyPassword));
  }
  list.AddStrings(*extra_headers_);
}

void TIdHeaderInfo::ParseContentRange(std::string_view value) {
  ContentRangeInstanceLength = -1;
  HasContentRange = false;
  // Without the header the positions stay as the previous response set them; a malformed one
  // ("bytes */1234" answers a range that cannot be served) is no failure of the response.
  if (value.empty()) return;
  // A number is plain decimal digits, short enough never to overflow.
  const auto number = [](std::string_view digits, int64_t& out) {
    if (digits.empty() || digits.size() > 18) return false;
    out = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  const std::string text = Trim(value);
  if (!EqualText(std::string_view(text).substr(0, 6), "bytes ")) return;
  const std::string spec_text = Trim(std::string_view(text).substr(6));
  const std::string_view spec = spec_text;
  const size_t slash = spec.find('/');
  if (slash == std::string_view::npos) return;
  int64_t total = -1;
  const std::string_view total_text = spec.substr(slash + 1);
  if (total_text != "*" && !number(total_text, total)) return;
  const std::string_view positions = spec.substr(0, slash);
  if (positions == "*") {
    ContentRangeInstanceLength = total;
    return;
  }
  const size_t dash = positions.find('-');
  int64_t start = 0, end = 0;
  if (dash == std::string_view::npos || !number(positions.substr(0, dash), start) ||
      !number(positions.substr(dash + 1), end) || start > end || (total >= 0 && end >= total))
    return;
  ContentRangeStart = start;
  ContentRangeEnd = end;
  ContentRangeInstanceLength = total;
  HasContentRange = true;
}

void TIdHeaderInfo::ParseResponseLines(TIdHeaderList& list) {
  extra_headers_->Clear();
  const auto take = [&list](const std::string& name) {
    std::string value = list.HeaderValue(name);
    list.SetHeaderValue(name, std::string());
    return value;
  };
  Location = take("Location");
  Server = take("Server");
  Connection = take("Connection");
  ContentVersion = take("Content-Version");
  WWWAuthenticate = take("WWW-Authenticate");
  ContentEncoding = take("Content-Encoding");
  ContentLanguage = take("Content-Language");
  ContentType = take("Content-Type");
  int64_t length = 0;
  HasContentLength = TryStrToInt64(take("Content-Length"), length);
  ContentLength = HasContentLength ? length : 0;
  ParseContentRange(take("Content-Range"));
  Date = InternetDateToLocal(take("Date"));
  LastModifiedText = take("Last-Modified");
  LastModified = InternetDateToLocal(LastModifiedText);
  Expires = InternetDateToLocal(take("Expires"));
  ProxyAuthenticate = take("Proxy-Authenticate");
  extra_headers_->AddStrings(list);
}

// ---------------------------------------------------------------------------------------------
// TIdHTTP

TIdHTTP::TIdHTTP(TComponent* owner) : TIdTCPClient(owner) {
  Port = 80;
  WebTarget = true;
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
    tunnel_version_ = VersionText(ProtocolVersion);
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
      throw EIdInterceptPropInvalid(Message(IdResourceStrings::RSInterceptPropInvalid));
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
  response_text_ = line;
  reply_is_version10_ = line.size() >= 8 && EqualText(std::string_view(line).substr(5, 3), "1.0");
  SplitOff(response_text_, " ");
  std::string code_text = response_text_;
  response_code_ = StrToInt(SplitOff(code_text, " ", false));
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

bool TIdHTTP::ResponseIsChunked() const {
  return LowerCaseAscii(response_->ExtraHeaders().HeaderValue("Transfer-Encoding"))
             .find("chunked") != std::string::npos;
}

int64_t TIdHTTP::ReadChunkSize() {
  const std::string line = ReadResponseLine();
  const std::string size_text = TrimRight(line.substr(0, line.find_first_of("; ")));
  if (size_text.empty()) return 0;
  int64_t size = 0;
  for (const char c : size_text) {
    const int digit = HexDigit(c);
    if (digit < 0) return 0;
    size = size * 16 + digit;
    if (size > kLargestChunk) return -1;
  }
  return size;
}

void TIdHTTP::ReadBody(TStream* stream) {
  if (stream == nullptr) return;
  const TIdHeaderInfo& response = *response_;
  // Bodies empty by status or by a zero length end here: a kept-alive server will not close.
  const bool empty_by_status =
      response_code_ / 100 == 1 || response_code_ == 204 || response_code_ == 304;
  if (empty_by_status) {
    ReadToStream(*stream, 0, false);
    return;
  }
  if (ResponseIsChunked()) {
    ReportStatus(stText, Message(IdResourceStrings::RSHTTPChunkStarted));
    for (int64_t size = ReadChunkSize(); size > 0; size = ReadChunkSize()) {
      ReadToStream(*stream, size, false);
      ReadResponseLine();
    }
    while (!ReadResponseLine().empty()) {
    }
    return;
  }
  if (response.HasContentLength && response.ContentLength >= 0) {
    ReadToStream(*stream, response.ContentLength, false);
    return;
  }
  ReadToStream(*stream, -1, true);
}

void TIdHTTP::FinishExchange() {
  const TIdHeaderInfo& response = *response_;
  const bool close = ProtocolVersion == pv1_0 || reply_is_version10_ ||
                     HasCloseToken(response.Connection) ||
                     // a length next to a chunked coding: the framing is in doubt
                     (ResponseIsChunked() && response.HasContentLength) ||
                     // an interim answer: the final one would be read by the next request
                     response_code_ / 100 == 1;
  // A connection kept open is looked at again only when a next request wants it: after the last
  // exchange of a process any look would be for nothing.
  if (close) CloseConnection();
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
    // A close the server sent since the last exchange is noticed here, without waiting; one that
    // is still on its way is what the single repeat below is for.
    if (!repeated) {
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
                       VersionText(ProtocolVersion) + "\r\nHost: " + RequestAuthority() + "\r\n";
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
      try {
        CloseConnection();
      } catch (...) {
      }
      if (!repeat) throw;
      repeated = true;
      continue;
    } catch (...) {
      try {
        CloseConnection();
      } catch (...) {
      }
      throw;
    }
    break;
  }

  try {
    ReadHeaderBlock();
  } catch (...) {
    try {
      CloseConnection();
    } catch (...) {
    }
    throw;
  }
  const bool is_redirect =
      (response_code_ / 100 == 3 && response_code_ != 304) || !response_->Location.empty();
  try {
    ReadBody(response_stream);
  } catch (...) {
    // The rest of this response would be read as the next one's start.
    try {
      CloseConnection();
    } catch (...) {
    }
    throw;
  }

  if (!is_redirect) {
    if (response_code_ / 100 == 2) {
      FinishExchange();
      return;
    }
    if (InterceptEnabled()) {
      CloseConnection();
    } else {
      FinishExchange();
    }
    throw EIdProtocolReplyError(response_code_, response_text_);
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
  throw EIdProtocolReplyError(response_code_, response_text_);
}
