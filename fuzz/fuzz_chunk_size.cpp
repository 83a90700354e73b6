// Chunk-size lines of a chunked body (sizes, extensions, garbage), one line of the input at a
// time.
#include <string>

#include "FuzzCommon.h"
#include "http/IdHTTPFraming.h"
#include "rtl/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz::Text(data, size);
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = input.find('\n', start);
    const std::string line = input.substr(start, end == std::string::npos ? end : end - start);
    try {
      const int64_t chunk = ParseChunkSize(line);
      // Anything else than a size, 0 (the end) or -1 (too large) would be read as a length.
      if (chunk < -1 || chunk > (int64_t{1} << 48)) __builtin_trap();
    } catch (const Exception&) {
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
