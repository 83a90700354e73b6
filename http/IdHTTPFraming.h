#pragma once
// How the body of an HTTP response is framed: decided in one place, for the client that reads the
// body and for whoever judges a response by its header.
#include <cstdint>
#include <optional>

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
