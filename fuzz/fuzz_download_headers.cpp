// The header values a download takes from outside: the client's "Range", the origin's
// "Content-Range" and "Content-Disposition", and the name the relay makes of an address.
// Whatever comes in, what goes out into the header block stays on its line and in its quotes.
#include <string>

#include "FuzzCommon.h"
#include "http/IdHTTP.h"
#include "relay/FileName.h"
#include "relay/Request.h"

namespace {

void CheckDisposition(const std::string& value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '\\') __builtin_trap();
  }
  if (value.empty()) return;
  // `inline; filename="..."` with exactly two quotes, the rest unquoted.
  size_t quotes = 0;
  for (const char c : value) quotes += c == '"';
  if (quotes != 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = fuzz::TakeByte(data, size);
  const std::string text = fuzz::Text(data, size);
  switch (selector % 4) {
    case 0: {
      const auto range = ParseRangeHeader(text);
      if (range && (range->first < 0 || (range->last && *range->last < range->first)))
        __builtin_trap();
      break;
    }
    case 1: {
      TIdHeaderInfo info;
      info.ParseContentRange(text);
      if (info.HasContentRange && (info.ContentRangeStart > info.ContentRangeEnd ||
                                   (info.ContentRangeInstanceLength >= 0 &&
                                    info.ContentRangeEnd >= info.ContentRangeInstanceLength)))
        __builtin_trap();
      break;
    }
    case 2:
      CheckDisposition(DispositionFor(NameFromDisposition(text)));
      break;
    default:
      CheckDisposition(DispositionFor(NameFromAddress(text)));
      break;
  }
  return 0;
}
