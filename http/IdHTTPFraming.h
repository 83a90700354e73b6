#pragma once
// How the body of an HTTP response is framed: decided in one place, for the client that reads the
// body and for whoever judges a response by its header.
#include <cstdint>
#include <optional>
#include <string>

#include "http/IdHeaderInfo.h"

enum class TIdBodyFraming {
  bfNone,        // no body
  bfLength,      // exactly ContentLength bytes
  bfChunked,     // the chunked transfer coding, up to its last chunk and trailer
  bfUntilClose,  // everything until the server closes
};
using enum TIdBodyFraming;

// Given the response's status, the answers that never carry a body (1xx, 204, 304) frame none,
// whatever their fields say; without it, the framing is the one the fields declare, as a HEAD's
// answer declares its GET's. A chunked coding wins over a length; a length is at least 0.
TIdBodyFraming BodyFraming(const TIdHeaderInfo& response,
                           std::optional<int32_t> status = std::nullopt);

// The size of one chunk-size line (hexadecimal, extensions after ";" or a blank ignored): 0 ends
// the body, as an empty or non-hexadecimal size does; -1 for a size beyond any real chunk.
int64_t ParseChunkSize(const std::string& line);

// A status line, "HTTP/1.1 200 OK".
struct TIdStatusLine {
  int32_t Code = 0;
  std::string Text;        // without its first word ("200 OK")
  bool Version10 = false;  // the server speaks HTTP/1.0
};
// Fills `status` in that order, so that a line whose code is no number (EConvertError) still
// leaves its text for the failure to show; the code stays as it was.
void ParseStatusLine(const std::string& line, TIdStatusLine& status);
