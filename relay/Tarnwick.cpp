#include "relay/Tarnwick.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "relay/AddressCheck.h"
#include "relay/Escapes.h"
#include "relay/Failure.h"
#include "relay/FtpFetch.h"
#include "relay/HttpFetch.h"
#include "relay/Pages.h"
#include "relay/Response.h"
#include "relay/Signature.h"
#include "relay/Transfer.h"
#include "rtl/Exception.h"
#include "rtl/SysUtils.h"
#include "support/IdResourceStrings.h"

std::string NormalizeAddress(std::string_view query_value) {
  std::string trimmed = Trim(query_value);
  if (HasKnownScheme(trimmed)) return trimmed;
  return std::string(trimmed.rbegin(), trimmed.rend());
}

namespace {

Pages::TLanguage VisitorLanguage(Settings::TPagesLanguage pages,
                                 const std::optional<std::string>& accept_language) {
  switch (pages) {
    case Settings::TPagesLanguage::Auto:
      return PreferredLanguage(accept_language);
    case Settings::TPagesLanguage::English:
      return Pages::TLanguage::kEnglish;
    default:
      return Pages::TLanguage::kJapanese;
  }
}

void ReportUnhandled(TOutputChannel& channel, const char* class_name, std::string_view message) {
  std::string report = "Exception ";
  report += class_name;
  report += ": ";
  report += message;
  report += "\r\n";
  try {
    channel.Write(report);
  } catch (...) {
    // The output is gone; there is nobody left to tell.
  }
}

// The address of a request whose signature holds. Otherwise nothing: the 403 page is written and
// the reason logged (but a setting's mistake, which was logged when it was read), never a key or
// the signature the relay expected.
std::optional<std::string_view> SignedAddress(std::string_view query,
                                              const Settings::TRelaySettings& settings,
                                              Pages::TLanguage language, TRelayResponse& response) {
  std::string shown = NormalizeAddress(query);
  std::string reason = "TARNWICK_KEYS holds a key that is too short";
  if (!settings.KeysUnusable) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    try {
      const Signature::TChecked checked = Signature::Check(query, settings.Keys, now);
      if (checked.Verdict == Signature::TVerdict::Valid) return checked.Address;
      shown = NormalizeAddress(checked.Address);
      reason = "signature " + std::string(Signature::VerdictText(checked.Verdict));
      response.LogFailure(shown, "signature", Signature::VerdictText(checked.Verdict));
    } catch (const Exception& e) {
      reason = e.Message();
      response.LogFailure(shown, "signature", reason);
    }
  }
  response.WritePage(Pages::HttpInformationError(403, shown, IdResourceStrings::RSTargetRefused)
                         .Text(language, reason));
  return std::nullopt;
}

// The fetch and everything around it; returns the exit status, raises what escaped the fetch.
int Relay(const RelayRequest& input, const Settings::TRelaySettings& settings,
          TRelayResponse& response, TIdKeptConnections* kept) {
  if (input.query_string) response.Outcome.Address = Trim(*input.query_string);
  ClientRequest request;
  request.language = VisitorLanguage(settings.Pages, input.accept_language);
  // Only reading is relayed: another method must not reach the origin as a GET, and its body is
  // never read. A host that names no method asks for a GET.
  const std::string method = input.request_method.value_or("GET");
  if (method != "GET" && method != "HEAD") {
    const std::string reason =
        "method " + EscapeForLog(method) + " is not relayed (only GET and HEAD are)";
    response.LogFailure("(none)", "method", reason);
    response.WritePage(Pages::MethodNotAllowed().Text(request.language, reason));
    return 0;
  }
  const std::optional<std::string>& query_string = input.query_string;
  if (!query_string || query_string->empty()) {
    const std::string reason = "QUERY_STRING is unset or empty";
    response.LogFailure("(none)", "address", reason);
    response.WritePage(Pages::AddressError().Text(request.language, reason));
    return 0;
  }
  std::string_view address = *query_string;
  if (settings.KeysUnusable || !settings.Keys.empty()) {
    const std::optional<std::string_view> signed_address =
        SignedAddress(*query_string, settings, request.language, response);
    if (!signed_address) return 0;
    address = *signed_address;
  }
  // The bound is the address's: a signature in front of it does not count.
  if (address.size() > Settings::kMaxQueryLength) {
    const std::string reason =
        "QUERY_STRING is longer than " + std::to_string(Settings::kMaxQueryLength) + " bytes";
    response.LogFailure("(none)", "address", reason);
    response.WritePage(Pages::AddressError().Text(request.language, reason));
    return 0;
  }
  const std::string target_url = NormalizeAddress(address);
  response.Outcome.Address = target_url;
  // Neither way round an address: a fetch would only look its text up as a host name.
  if (!HasKnownScheme(target_url)) {
    const std::string reason = "no http://, https:// or ftp:// address, plain or written backwards";
    response.LogFailure(Trim(address), "address", reason);
    response.WritePage(Pages::AddressError().Text(request.language, reason));
    return 0;
  }

  request.head_only = method == "HEAD";
  if (input.range) request.range = ParseRangeHeader(*input.range);
  request.if_range = input.if_range;

  std::optional<RelayFailure> failure;
  {
    auto transfer = std::make_unique<TMyTransfer>(response, settings, kept);
    transfer->request = request;
    const std::exception_ptr escaped = FetchAndFlush(*transfer, target_url);
    failure = transfer->failure;
    transfer.reset();
    response.Outcome.TargetRefused =
        failure && failure->reason.starts_with(IdResourceStrings::RSTargetRefused);
    // A client that went away is no failure of the relay: that is not logged.
    if (failure && !response.OutputFailed())
      response.LogFailure(failure->address, failure->step, failure->reason);
    else if (response.OutputFailed())
      response.Outcome.FailedStep = "client gone";
    if (escaped) std::rethrow_exception(escaped);
  }
  if (response.BytesWritten() == 0) {
    if (!failure) response.LogFailure(target_url, "relay", "nothing relayed");
    response.WritePage(
        Pages::NothingRelayed(target_url)
            .Text(request.language,
                  ReasonForPage(target_url,
                                failure ? failure->reason : std::string("nothing relayed"))));
  }
  return 0;
}

}  // namespace

std::exception_ptr FetchAndFlush(TMyTransfer& transfer, const std::string& target_url) {
  std::exception_ptr escaped;
  try {
    if (UpperCaseAscii(std::string_view(target_url).substr(0, 4)) == "FTP:")
      ftp_get(transfer, target_url);
    else
      http_get(transfer, target_url);
  } catch (...) {
    escaped = std::current_exception();
    if (!transfer.failure)
      transfer.failure = RelayFailure{target_url, transfer.step(), ReasonOf(escaped)};
  }
  // Whatever way the fetch ended, what is staged still goes out.
  try {
    transfer.write_data();
  } catch (const ESizeCapExceeded& e) {
    // The cap cut the last staged bytes: the response ends short, as it does within the fetch.
    if (!transfer.failure)
      transfer.failure = RelayFailure{target_url, transfer.step(), e.Message()};
  } catch (...) {
    if (!escaped) {
      escaped = std::current_exception();
      if (!transfer.failure)
        transfer.failure = RelayFailure{target_url, "output", ReasonOf(escaped)};
    }
  }
  return escaped;
}

std::string LoadRefusal(const Settings::EnvironmentLookup& lookup, int status,
                        int retry_after_seconds) {
  // A mistake in TARNWICK_PAGES is logged by every request that runs; a refusal need not repeat it.
  const Settings::TPagesLanguage pages =
      Settings::ReadPagesLanguage(lookup, [](const std::string&) {});
  std::optional<std::string> accept_language;
  if (const char* value = lookup("HTTP_ACCEPT_LANGUAGE")) accept_language = value;
  const Pages::TLanguage language = VisitorLanguage(pages, accept_language);
  if (status == 429)
    return Pages::TooManyRequests(retry_after_seconds)
        .Text(language,
              "this address has as many requests under way as the relay takes from one "
              "client; try again when one has ended");
  return Pages::Busy(retry_after_seconds)
      .Text(language,
            "every request process of the relay stayed busy while the request waited; "
            "try again later");
}

int RunRelay(const RelayRequest& request, const Settings::TRelaySettings& settings,
             TOutputChannel& channel, TRelayOutcome* outcome, TIdKeptConnections* kept) {
  int status = 1;
  TRelayResponse response(channel);
  try {
    status = Relay(request, settings, response, kept);
  } catch (const Exception& e) {
    ReportUnhandled(channel, e.ClassName(), e.Message());
  } catch (const std::exception& e) {
    ReportUnhandled(channel, "Exception", e.what());
  } catch (...) {
    ReportUnhandled(channel, "Exception", "Unknown exception");
  }
  if (status != 0 && response.Outcome.FailedStep.empty())
    response.Outcome.FailedStep = response.OutputFailed() ? "client gone" : "unhandled";
  if (outcome != nullptr) *outcome = response.Outcome;
  channel.End(status);
  return status;
}
