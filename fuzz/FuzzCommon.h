#pragma once
// Shared pieces of the fuzz targets: the first input byte as a selector, and the one kind of
// failure a parser may end with (an exception of the system's own tree). Anything else that
// escapes (std::out_of_range, a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/IdGlobal.h"

namespace fuzz {

// Takes the first byte off the input (0 when there is none).
inline uint8_t TakeByte(const uint8_t*& data, size_t& size) {
  if (size == 0) return 0;
  uint8_t b = data[0];
  ++data;
  --size;
  return b;
}

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Odd selectors run with the Shift-JIS lead-byte table, even ones with a single-byte set.
inline void SelectCodeSetBy(uint8_t selector) {
  SelectCodeSet((selector & 1) ? "SHIFT_JIS" : "UTF-8");
}

}  // namespace fuzz
