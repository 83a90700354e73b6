#pragma once
// What one request asks of the relay: the inputs a host hands over, and what the client asked
// beyond the address once they are read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/Pages.h"

// The request's inputs (std::nullopt: absent). A CGI host takes them from the variables of the
// same names; HTTP_RANGE is the client's own "Range" header.
struct RelayRequest {
  std::optional<std::string> query_string;
  std::optional<std::string> request_method;
  std::optional<std::string> range;
  std::optional<std::string> accept_language;  // HTTP_ACCEPT_LANGUAGE: the client's own header
  std::optional<std::string> if_range;         // HTTP_IF_RANGE: the client's "If-Range"
};

// One byte range the client asked for ("bytes=N-", "bytes=N-M" or "bytes=-N"), positions from 0.
struct ByteRange {
  int64_t first = 0;
  std::optional<int64_t> last;  // none: to the end of the file
  // "bytes=-N": the file's last N bytes; `first` and `last` are then not used.
  std::optional<int64_t> suffix_length;

  // The first and last position of the range in a file of `size` bytes (the last cut to the
  // file's end), or none when no byte of the file lies in it.
  struct Span {
    int64_t first;
    int64_t last;
  };
  std::optional<Span> Within(int64_t size) const;
  // The range as a "Range" header writes it.
  std::string Text() const;
};
// The range of a "Range" request header, or none for anything but one plain byte range (several
// ranges ask for the whole file).
std::optional<ByteRange> ParseRangeHeader(std::string_view value);

// The language an "Accept-Language" header prefers of the two the pages are written in: Japanese
// when it gives Japanese a higher weight than English (a language it does not name weighs 0,
// unless "*" names it), English otherwise; Japanese when there is no header.
Pages::TLanguage PreferredLanguage(const std::optional<std::string>& accept_language);

// What the client asked beyond the address.
struct ClientRequest {
  bool head_only = false;  // REQUEST_METHOD is HEAD: the header block alone
  std::optional<ByteRange> range;
  std::optional<std::string> if_range;  // the validator the range depends on, as the client sent it
  Pages::TLanguage language = Pages::TLanguage::kJapanese;  // of the pages the visitor reads
};
