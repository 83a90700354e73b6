#pragma once
// What one request asks of the relay: the inputs a host hands over, and what the client asked
// beyond the address once they are read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The request's inputs (std::nullopt: absent). A CGI host takes them from the variables of the
// same names; HTTP_RANGE is the client's own "Range" header.
struct RelayRequest {
  std::optional<std::string> query_string;
  std::optional<std::string> request_method;
  std::optional<std::string> range;
};

// One byte range the client asked for ("bytes=N-" or "bytes=N-M"), positions from 0.
struct ByteRange {
  int64_t first = 0;
  std::optional<int64_t> last;  // none: to the end of the file
};
// The range of a "Range" request header, or none for anything but one plain byte range.
std::optional<ByteRange> ParseRangeHeader(std::string_view value);

// What the client asked beyond the address.
struct ClientRequest {
  bool head_only = false;  // REQUEST_METHOD is HEAD: the header block alone
  std::optional<ByteRange> range;
};
