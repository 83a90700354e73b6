#pragma once
// Address texts judged without the system: a leaf that the platform files use as well as the
// stack.
#include <string>

namespace IdAddressText {

// Four parts separated by "." that are each a whole number from 0 to 255: stricter than the
// system's parser, which also takes "127.1" or "0x7f.1".
inline bool IsDottedIPv4(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    if (i == start) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace IdAddressText
