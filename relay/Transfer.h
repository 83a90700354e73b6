#pragma once
// What the fetches of one relay share: the HTTP and FTP clients, the idle hook, the settings,
// what the client asked, the step under way and the failure the relay ended in. The clients'
// work events flush the response, so the staged bytes go out as they arrive. The fetches
// (HttpFetch, FtpFetch) and the resumptions (Resume) are functions over this context: calls go
// from intake to the fetches, from the fetches to resume, and from all of them to the context
// and the response, never back. The context and the procedures over it keep designer-style
// names: the components and their handlers as a form designer names them (IdHTTP1,
// IdHTTP1Work), everything else in lower case joined by underscores (http_get, receive_body).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ftp/IdFTP.h"
#include "http/IdHTTP.h"
#include "http/IdKeptConnections.h"
#include "relay/Pages.h"
#include "relay/Request.h"
#include "relay/Response.h"
#include "relay/Settings.h"
#include "rtl/Component.h"
#include "sockets/IdAntiFreeze.h"
#include "support/IdComponent.h"
#include "transport/IdTLSIntercept.h"

// A failure that ended a relay: what the error log says about it.
struct RelayFailure {
  std::string address;
  std::string step;
  std::string reason;
};

// Asks the HTTP client's requests for a part of the file while it lives: "Range" and "If-Range"
// (each unless empty) go with them, and both come off when it goes, however the requests ended,
// so that no later request of the run asks for a part.
class TRangeScope {
 public:
  TRangeScope(TIdHTTP& http, const std::string& range, const std::string& if_range);
  ~TRangeScope();
  TRangeScope(const TRangeScope&) = delete;
  TRangeScope& operator=(const TRangeScope&) = delete;

 private:
  TIdHeaderList& extra_;
};

class TMyTransfer : public TComponent {
 public:
  // The clients are set up from `settings` (time-outs, proxy, FTP mode, trust file) once, here;
  // everything they receive goes to `response`.
  // `kept`: where the HTTP client finds connections that earlier relays of the process left, and
  // leaves its own when the transfer ends (nullptr: none are kept).
  TMyTransfer(TRelayResponse& response, const Settings::TRelaySettings& settings,
              TIdKeptConnections* kept = nullptr);
  ~TMyTransfer() override;

  TRelayResponse& response;
  const Settings::TRelaySettings settings;

  // Created in this order and released in reverse.
  std::unique_ptr<TIdHTTP> IdHTTP1;
  std::unique_ptr<TIdFTP> IdFTP1;
  std::unique_ptr<TIdAntiFreeze> IdAntiFreeze1;
  // The HTTP client's secure channel for https:// addresses; it loads the TLS library only when
  // such an address comes.
  std::unique_ptr<TIdTLSIntercept> IdTLSIntercept1;

  // The clients' work events, progress and end alike: each relays what is staged, and nothing
  // else.
  // Progress also ends a transfer whose request's time (TARNWICK_MAX_TIME) is up.
  void IdFTP1Work(TComponent*, TWorkMode, int64_t) { write_data_in_time(); }
  void IdHTTP1Work(TComponent*, TWorkMode, int64_t) { write_data_in_time(); }
  void IdFTP1WorkEnd(TComponent*, TWorkMode) { write_data(); }
  void IdHTTP1WorkEnd(TComponent*, TWorkMode) { write_data(); }
  // Relays what is staged to the output: the four handlers' one body.
  void write_data() { response.Flush(); }

  // Reads a file's body: `receive` is the client call (a GET or a retrieve) that moves it into
  // the response's staging stream, from where the work events relay it. The first read and every
  // resumed one come through here, so that all of them move their bytes the same way: where the
  // channel offers a pipe, the bytes after the header block go from the connection into it inside
  // the kernel, never through memory (not over TLS); elsewhere, and wherever the pipe will not
  // take them, they are copied through the staging stream. Either way the output is the same byte
  // for byte, the response counts what reached it, also when the read fails, and what the read
  // raises (a break, a time-out, a failed output) is the same.
  void receive_body(const std::function<void()>& receive);

  // What the client asked besides the address; set before the fetch.
  ClientRequest request;
  // The failure the relay ended in, for the error log; none when it succeeded.
  std::optional<RelayFailure> failure;

  // Ends the relay in a failure: the response drops what it holds for `page` unless the file has
  // started; the failure is kept for the error log. The page is written in the visitor's
  // language, the English one with `reason` in words (its secrets masked).
  void fail(const std::string& address, std::string_view reason, const Pages::TPage& page);
  // The step now under way, for the error log ("head", "retr", ...). While the client connects,
  // the step reads "resolve" or "connect".
  void set_step(std::string step);
  const std::string& step() const { return step_; }

  // TARNWICK_MAX_TIME: when the request must have ended, redirects and resumes included; none
  // without the setting.
  const std::optional<std::chrono::steady_clock::time_point> deadline;
  // Bounds every wait that begins from now on (connects, replies, data, the TLS layer's) by the
  // time left as well as by TARNWICK_TIMEOUT: a wait begun with no time left ends at once, as a
  // time-out. Each step, each connect and each receive calls it, so no wait outlasts the
  // request's time.
  void bound_waits();
  // True when a pause of `wait_ms` would end before the deadline (always without one).
  bool time_left_for(int32_t wait_ms) const;
  // Relays what is staged, then raises ETimeCapExceeded when the request's time is up.
  void write_data_in_time();

 private:
  void client_status(TComponent* sender, TIdStatus status, const std::string& text);

  void apply_settings();

  std::string request_step_;
  std::string step_;
};
