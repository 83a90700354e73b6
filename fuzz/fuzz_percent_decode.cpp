// percent_decode: one pass, never longer than its input.
#include <string>

#include "FuzzCommon.h"
#include "relay/Escapes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s = fuzz::Text(data, size);
  percent_decode(s);
  if (s.size() > size) __builtin_trap();
  // Without a "%" nothing changes.
  if (fuzz::Text(data, size).find('%') == std::string::npos && s != fuzz::Text(data, size))
    __builtin_trap();
  return 0;
}
