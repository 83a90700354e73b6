// The HTTP fetch: HEAD for the content type, then GET streamed through the staging stream under
// a header block built from the GET's answer. Redirects are followed by calling again with the
// resolved location, up to the client's RedirectMaximum.
#include <string>
#include <string_view>

#include "http/IdHTTPFraming.h"
#include "relay/AddressCheck.h"
#include "relay/Failure.h"
#include "relay/FileName.h"
#include "relay/HttpFetch.h"
#include "relay/Pages.h"
#include "relay/RedirectTarget.h"
#include "relay/Resume.h"
#include "relay/Transfer.h"
#include "relay/UserInfo.h"
#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "support/IdURI.h"

namespace {

// Nothing a server sends may end a line of our own header block.
std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

bool HoldsLineBreakOrNul(std::string_view address) {
  return address.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What to tell the person when a request got no response: a secure channel that could not be
// made, or a target the relay's settings refuse, says why; other failures say nothing.
std::string UnansweredText(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const EIdTLSError& e) {
    return e.Message();
  } catch (const EIdTargetRefused& e) {
    return e.Message();
  } catch (...) {
  }
  return std::string();
}

// The length of a body framed by "Content-Length"; none for chunked or until-close bodies.
std::optional<int64_t> FramedLength(const TIdHeaderInfo& response) {
  if (BodyFraming(response) != bfLength) return std::nullopt;
  return response.ContentLength;
}

// The origin's own file name wins over the address's.
std::string DispositionOf(const TIdHeaderInfo& response, const std::string& address) {
  const std::string own =
      NameFromDisposition(response.ExtraHeaders().HeaderValue("Content-Disposition"));
  return DispositionFor(own.empty() ? NameFromAddress(address) : own);
}

// What download tools and players go by: the version of the file (to resume it or to check a
// copy) and whether parts of it may be asked for.
void PassOnValidators(const TIdHeaderInfo& response, Pages::FileHead& head) {
  head.last_modified = WithoutLineBreaks(Trim(response.LastModifiedText));
  head.etag = WithoutLineBreaks(Trim(response.ExtraHeaders().HeaderValue("ETag")));
  head.accept_ranges =
      WithoutLineBreaks(Trim(response.ExtraHeaders().HeaderValue("Accept-Ranges")));
}

DECLARE_EXCEPTION_CLASS(EBadPartialAnswer, EIdException);

// The header block of the file the GET's answer carries, or none when the answer is not the
// file.
std::optional<std::string> FileHeadOf(const TIdHTTP& http, TRelayResponse& relayed,
                                      const std::string& address, const std::string& content_type) {
  // Only a successful answer carries the file; the body of any other is not for the client.
  if (http.ResponseCode() / 100 != 2) return std::nullopt;
  const TIdHeaderInfo& response = http.Response();
  Pages::FileHead head;
  head.content_type = content_type;
  head.content_length = FramedLength(response);
  if (http.ResponseCode() == 206) {
    const bool consistent =
        response.HasContentRange &&
        (!head.content_length ||
         *head.content_length == response.ContentRangeEnd - response.ContentRangeStart + 1);
    if (!consistent) throw EBadPartialAnswer("206 answer without a usable Content-Range");
    head.status = 206;
    head.content_range = "bytes " + std::to_string(response.ContentRangeStart) + "-" +
                         std::to_string(response.ContentRangeEnd) + "/" +
                         (response.ContentRangeInstanceLength >= 0
                              ? std::to_string(response.ContentRangeInstanceLength)
                              : std::string("*"));
    if (!head.content_length)
      head.content_length = response.ContentRangeEnd - response.ContentRangeStart + 1;
  }
  // A file (or part) longer than TARNWICK_MAX_SIZE is refused before its first byte.
  if (head.content_length) relayed.KnownFileLength(*head.content_length);
  head.file_name = WithoutLineBreaks(DispositionOf(response, address));
  PassOnValidators(response, head);
  return Pages::HeaderBlock(head);
}

// The relay's own cap refused the file: its page says so, as it says a refused target.
bool SizeCapped(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ESizeCapExceeded&) {
    return true;
  } catch (...) {
  }
  return false;
}

// `visitor_address` is the address the visitor asked for: its credentials go only to its own
// origin.
void Get(TMyTransfer& transfer, const std::string& address, int redirect_depth,
         const std::string& visitor_address) {
  TIdHTTP& http = *transfer.IdHTTP1;
  TRelayResponse& response = transfer.response;
  const ClientRequest& request = transfer.request;
  // Such an address could add lines to the request: refuse it before anything is sent.
  if (HoldsLineBreakOrNul(address)) {
    transfer.set_step("address");
    transfer.fail(address, "line break or NUL in the address",
                  Pages::HttpInformationError(StatusOf(FailureKind::kBadAddress), address, ""));
    return;
  }
  // User information goes to the server as credentials, never as a part of the host.
  const TAddressCredentials split = SplitUserInfo(address);
  if (!split.usable) {
    transfer.set_step("address");
    transfer.fail(address, UnusableUserInfoReason(),
                  Pages::HttpInformationError(StatusOf(FailureKind::kBadAddress), address, ""));
    return;
  }
  const std::string& target = split.address;
  // A port no connection can have would be cut to 16 bits somewhere below: refuse it unlooked-up.
  std::string protocol, host, path, document, port, bookmark;
  SplitURI(target, protocol, host, path, document, port, bookmark);
  if (const std::optional<std::string> problem = PortProblem(port)) {
    transfer.set_step("address");
    transfer.fail(address, *problem,
                  Pages::HttpInformationError(StatusOf(FailureKind::kBadAddress), address, ""));
    return;
  }
  // With a proxy setting that cannot be used nothing is fetched: going direct would bypass the
  // proxy.
  if (transfer.settings.ProxyUnusable) {
    transfer.set_step("connect");
    transfer.fail(address, "TARNWICK_PROXY cannot be used",
                  Pages::HttpInformationError(StatusOf(FailureKind::kBadGateway), address, ""));
    return;
  }

  auto follow = [&](const std::string& location) {
    if (redirect_depth + 1 > http.RedirectMaximum) {
      transfer.set_step("redirect");
      transfer.fail(address, "more than " + std::to_string(http.RedirectMaximum) + " redirects",
                    Pages::HttpInformationError(StatusOf(FailureKind::kBadGateway), address,
                                                http.ResponseText()));
      return;
    }
    Get(transfer, ResolveRedirect(address, location), redirect_depth + 1, visitor_address);
  };
  // A failed request: an error status of the origin is passed on (also when its answer then
  // broke off), anything else is the gateway's failure. `answered` tells whether the status
  // belongs to this request.
  auto origin_refused = [&](bool answered) { return answered && http.ResponseCode() >= 400; };
  auto status_of = [&](const std::exception_ptr& e, bool answered) {
    if (origin_refused(answered)) return StatusOf(FailureKind::kOriginStatus, http.ResponseCode());
    return StatusOf(KindOf(e));
  };
  auto reason_of = [&](const std::exception_ptr& e, bool answered) {
    return origin_refused(answered) ? http.ResponseText() : ReasonOf(e);
  };

  // Credentials go with every request to the visitor's own origin (the scheme, host and port it
  // named), and to no other: an address's own user information counts for that address alone.
  const TAddressCredentials visitor = SplitUserInfo(visitor_address);
  const std::optional<TUserInfo>& credentials =
      split.credentials || OriginOf(target) != OriginOf(visitor.address) ? split.credentials
                                                                         : visitor.credentials;
  http.Request().Username = credentials ? credentials->user : std::string();
  http.Request().Password = credentials ? credentials->password : std::string();

  // Only a response to this very request counts: a request that failed before its status line
  // arrived leaves the previous response's status and location in the client.
  transfer.set_step("head");
  int64_t responses_before = http.ResponsesRead();
  try {
    http.Head(target);
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    const bool answered = http.ResponsesRead() != responses_before;
    if (answered && !http.Response().Location.empty()) {
      follow(http.Response().Location);
      return;
    }
    transfer.fail(address, reason_of(e, answered),
                  Pages::HttpInformationError(status_of(e, answered), address,
                                              answered ? http.ResponseText() : UnansweredText(e)));
    return;
  }

  const std::string content_type = WithoutLineBreaks(http.Response().ContentType);
  if (request.head_only) {
    // What HEAD told is all the client asked for.
    Pages::FileHead head;
    head.content_type = content_type;
    head.content_length = FramedLength(http.Response());
    head.file_name = WithoutLineBreaks(DispositionOf(http.Response(), target));
    PassOnValidators(http.Response(), head);
    if (head.content_length) {
      try {
        response.KnownFileLength(*head.content_length);
      } catch (const ESizeCapExceeded& e) {
        transfer.fail(address, e.Message(),
                      Pages::HttpInformationError(StatusOf(FailureKind::kForbidden), address,
                                                  IdResourceStrings::RSTargetRefused));
        return;
      }
    }
    const std::string block = Pages::HeaderBlock(head);
    response.HoldFileHead([block] { return block; });
    response.CommitFileHead();
    return;
  }

  response.HoldFileHead([&http, &response, target, content_type] {
    return FileHeadOf(http, response, target, content_type);
  });
  transfer.set_step("get");
  responses_before = http.ResponsesRead();
  const int64_t body_base = response.FileBytesWritten();
  try {
    {
      // The client's range goes to the origin, with the version it depends on: the origin
      // decides whether the part or the whole file comes.
      const TRangeScope part(
          http, request.range ? request.range->Text() : std::string(),
          request.range && request.if_range ? WithoutLineBreaks(*request.if_range) : std::string());
      transfer.receive_body([&] { http.Get(target, response.Staged()); });
    }
    response.CommitFileHead();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    const bool answered = http.ResponsesRead() != responses_before;
    if (answered && !http.Response().Location.empty() && !response.FileStarted()) {
      response.HoldFileHead(nullptr);
      follow(http.Response().Location);
      return;
    }
    // A file that broke off after its header block went out is asked for again from where it
    // broke; only what cannot be healed ends the output short.
    if (resume_http(transfer, address, body_base, e)) return;
    // The answer said the file was coming, and then not one byte of it came: that is a failure
    // with nothing relayed, not an answer whose status could be shown.
    if (answered && http.ResponseCode() / 100 == 2 && !response.FileStarted() && IsBreak(e)) {
      transfer.fail(address, ReasonOf(e), Pages::NothingRelayed(address, StatusOf(KindOf(e))));
      return;
    }
    Pages::TPage page =
        Pages::HttpFileError(status_of(e, answered), address,
                             SizeCapped(e) ? std::string(IdResourceStrings::RSTargetRefused)
                             : answered    ? http.ResponseText()
                                           : UnansweredText(e));
    // A range beyond the file: the client learns the file's length, as the origin told it.
    if (answered && http.ResponseCode() == 416 && http.Response().ContentRangeInstanceLength >= 0)
      page.content_range = "bytes */" + std::to_string(http.Response().ContentRangeInstanceLength);
    transfer.fail(address, reason_of(e, answered), page);
  }
}

}  // namespace

void http_get(TMyTransfer& transfer, const std::string& address) {
  Get(transfer, address, 0, address);
}
