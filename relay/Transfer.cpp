#include "relay/Transfer.h"

#include <algorithm>
#include <functional>

#include "relay/Failure.h"

TMyTransfer::TMyTransfer(TRelayResponse& response, const Settings::TRelaySettings& settings,
                         TIdKeptConnections* kept)
    : TComponent(nullptr),
      response(response),
      settings(settings),
      deadline(settings.MaxTimeSeconds > 0
                   ? std::optional(std::chrono::steady_clock::now() +
                                   std::chrono::seconds(settings.MaxTimeSeconds))
                   : std::nullopt) {
  response.SetSizeCap(settings.MaxSize);
  IdHTTP1 = std::make_unique<TIdHTTP>();
  IdFTP1 = std::make_unique<TIdFTP>();
  IdTLSIntercept1 = std::make_unique<TIdTLSIntercept>();
  IdTLSIntercept1->TrustFile = settings.TrustFile;
  IdTLSIntercept1->TrustDirectory = settings.TrustDirectory;
  IdHTTP1->SetIntercept(IdTLSIntercept1.get());
  IdHTTP1->KeptConnections = kept;
  IdHTTP1->SetRecvBufferSize(Settings::kReceiveBlockSize);
  IdFTP1->SetRecvBufferSize(Settings::kReceiveBlockSize);
  IdHTTP1->OnWork = std::bind_front(&TMyTransfer::IdHTTP1Work, this);
  IdFTP1->OnWork = std::bind_front(&TMyTransfer::IdFTP1Work, this);
  IdHTTP1->OnWorkEnd = std::bind_front(&TMyTransfer::IdHTTP1WorkEnd, this);
  IdFTP1->OnWorkEnd = std::bind_front(&TMyTransfer::IdFTP1WorkEnd, this);
  // Only to name the step a failure happened in: connecting or talking.
  IdHTTP1->OnStatus = std::bind_front(&TMyTransfer::client_status, this);
  IdFTP1->OnStatus = std::bind_front(&TMyTransfer::client_status, this);
  apply_settings();
}

void TMyTransfer::apply_settings() {
  for (TIdTCPClient* client :
       {static_cast<TIdTCPClient*>(IdHTTP1.get()), static_cast<TIdTCPClient*>(IdFTP1.get())}) {
    client->ConnectTimeout = settings.TimeoutMs;
    client->ReadTimeout = settings.TimeoutMs;
  }
  // The TLS layer waits inside its own reads and writes: it gets the same silence bound.
  IdTLSIntercept1->WaitTimeout = settings.TimeoutMs;
  const Settings::TProxySetting& proxy = settings.Proxy;
  bool via_socks = false;
  switch (proxy.Kind) {
    case Settings::TProxyKind::None:
      break;
    case Settings::TProxyKind::Http: {
      // HTTP only: an FTP address is fetched directly.
      TIdHeaderInfo& request = IdHTTP1->Request();
      request.ProxyServer = proxy.Host;
      request.ProxyPort = proxy.Port;
      request.ProxyUsername = proxy.User;
      request.ProxyPassword = proxy.Password;
      break;
    }
    case Settings::TProxyKind::Socks4:
    case Settings::TProxyKind::Socks4A:
    case Settings::TProxyKind::Socks5: {
      TSocksInfo info;
      info.Version = proxy.Kind == Settings::TProxyKind::Socks4    ? svSocks4
                     : proxy.Kind == Settings::TProxyKind::Socks4A ? svSocks4A
                                                                   : svSocks5;
      info.Host = proxy.Host;
      info.Port = proxy.Port;
      info.UserID = proxy.User;
      info.Password = proxy.Password;
      info.Authentication = proxy.Kind == Settings::TProxyKind::Socks5 && !proxy.User.empty()
                                ? saUsernamePassword
                                : saNoAuthentication;
      IdHTTP1->SetSocksInfo(info);
      IdFTP1->SetSocksInfo(info);
      via_socks = true;
      break;
    }
  }
  // Only rules in force cost a check; without them every target is reached as before.
  const TIdTargetPolicy* policy = settings.Targets.InForce() ? &settings.Targets : nullptr;
  IdHTTP1->TargetPolicy = policy;
  IdFTP1->TargetPolicy = policy;
  // Through SOCKS the server could never connect back to us: data connections are ours to open.
  IdFTP1->Passive = via_socks || settings.FtpMode == Settings::TFtpMode::Passive;
}

TMyTransfer::~TMyTransfer() {
  // The origin connection outlives the relay only as a kept one, with its secure channel and
  // nothing of the request.
  try {
    IdHTTP1->KeepConnection();
  } catch (...) {
    // Not kept, then: the connection closes with the client.
  }
  IdTLSIntercept1.reset();
  IdAntiFreeze1.reset();
  IdFTP1.reset();
  IdHTTP1.reset();
}

void TMyTransfer::receive_body(const std::function<void()>& receive) {
  // Only the body's own reads may take the fast way: the sink is the clients' for this call.
  struct SinkScope {
    TMyTransfer& transfer;
    explicit SinkScope(TMyTransfer& t) : transfer(t) {
      transfer.IdHTTP1->PipeSink = &transfer.response.PipeSink();
      transfer.IdFTP1->PipeSink = &transfer.response.PipeSink();
    }
    ~SinkScope() {
      transfer.IdHTTP1->PipeSink = nullptr;
      transfer.IdFTP1->PipeSink = nullptr;
    }
  } scope(*this);
  receive();
}

TRangeScope::TRangeScope(TIdHTTP& http, const std::string& range, const std::string& if_range)
    : extra_(http.Request().ExtraHeaders()) {
  extra_.SetHeaderValue("Range", range);
  extra_.SetHeaderValue("If-Range", if_range);
}

TRangeScope::~TRangeScope() {
  extra_.SetHeaderValue("Range", "");
  extra_.SetHeaderValue("If-Range", "");
}

namespace {

std::string TimeCapText(int32_t seconds) {
  return "TARNWICK_MAX_TIME (" + std::to_string(seconds) + " s) ran out";
}

}  // namespace

void TMyTransfer::fail(const std::string& address, std::string_view reason,
                       const Pages::TPage& page) {
  // A wait cut short by the request's time is no silence of the origin's: the cap is the reason.
  const std::string why =
      time_left_for(0) ? std::string(reason) : TimeCapText(settings.MaxTimeSeconds);
  if (!failure) failure = RelayFailure{address, step_, why};
  response.Fail(page.Text(request.language, ReasonForPage(address, why)));
}

void TMyTransfer::set_step(std::string step) {
  request_step_ = std::move(step);
  step_ = request_step_;
  bound_waits();
}

void TMyTransfer::client_status(TComponent*, TIdStatus status, const std::string&) {
  if (status == stResolving)
    step_ = "resolve";
  else if (status == stConnecting)
    step_ = "connect";
  else if (status == stConnected)
    step_ = request_step_;
  bound_waits();
}

void TMyTransfer::bound_waits() {
  if (!deadline) return;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
          .count();
  const int32_t bound = static_cast<int32_t>(std::clamp<int64_t>(left, 1, settings.TimeoutMs));
  for (TIdTCPConnection* connection :
       {static_cast<TIdTCPConnection*>(IdHTTP1.get()), static_cast<TIdTCPConnection*>(IdFTP1.get()),
        IdFTP1->DataConnection()}) {
    if (connection != nullptr) connection->ReadTimeout = bound;
  }
  IdHTTP1->ConnectTimeout = bound;
  IdFTP1->ConnectTimeout = bound;
  IdTLSIntercept1->WaitTimeout = bound;
}

void TMyTransfer::write_data_in_time() {
  write_data();
  if (!time_left_for(0)) throw ETimeCapExceeded(TimeCapText(settings.MaxTimeSeconds));
  bound_waits();
}

bool TMyTransfer::time_left_for(int32_t wait_ms) const {
  return !deadline ||
         std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms) < *deadline;
}
