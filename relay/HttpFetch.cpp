// The HTTP fetch: HEAD for the content type, the header block, then GET streamed through the
// staging stream. Redirects are followed by calling again with the resolved location, up to the
// client's RedirectMaximum.
#include <string>
#include <string_view>

#include "relay/Pages.h"
#include "relay/RedirectTarget.h"
#include "relay/Tarnwick.h"
#include "support/IdException.h"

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

// Called while an exception is handled: what to tell the person when the request got no
// response. A secure channel that could not be made says why; other failures say nothing.
std::string UnansweredText() {
  try {
    throw;
  } catch (const EIdTLSError& e) {
    return e.Message();
  } catch (...) {
    return std::string();
  }
}

}  // namespace

void TMyTransfer::http_get(const std::string& address) {
  http_get(address, 0);
}

void TMyTransfer::http_get(const std::string& address, int redirect_depth) {
  TIdHTTP& http = *IdHTTP1;
  // Such an address could add lines to the request: refuse it before anything is sent.
  if (HoldsLineBreakOrNul(address)) {
    stage_text(Pages::HttpInformationError(address, ""));
    return;
  }

  auto follow = [&](const std::string& location) {
    if (redirect_depth + 1 > http.RedirectMaximum) {
      stage_text(Pages::HttpInformationError(address, http.ResponseText()));
      return;
    }
    http_get(ResolveRedirect(address, location), redirect_depth + 1);
  };

  // Only a response to this very request counts: a request that failed before its status line
  // arrived leaves the previous response's status and location in the client.
  int64_t responses_before = http.ResponsesRead();
  try {
    http.Head(address);
  } catch (...) {
    const bool answered = http.ResponsesRead() != responses_before;
    if (answered && !http.Response().Location.empty()) {
      follow(http.Response().Location);
      return;
    }
    stage_text(
        Pages::HttpInformationError(address, answered ? http.ResponseText() : UnansweredText()));
    return;
  }

  stage_text(Pages::HttpHeaderBlock(WithoutLineBreaks(http.Response().ContentType)));

  responses_before = http.ResponsesRead();
  try {
    http.Get(address, *Stream1);
  } catch (...) {
    const bool answered = http.ResponsesRead() != responses_before;
    if (answered && !http.Response().Location.empty()) {
      follow(http.Response().Location);
      return;
    }
    if (!answered) {
      stage_text(Pages::HttpFileError(address, UnansweredText()));
    } else if (http.ResponseCode() != 200) {
      stage_text(Pages::HttpFileError(address, http.ResponseText()));
    }
    // A 200 whose body broke off: what arrived has been relayed; nothing more to say.
  }
}
