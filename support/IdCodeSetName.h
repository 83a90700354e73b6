#pragma once
// The one spelling rule of character set names, a leaf that the platform files use too.
#include <string>
#include <string_view>

// A character set name in capitals without "-", "_" or blanks: "Shift_JIS", "shift-jis" and
// "SHIFTJIS" name the same set.
inline std::string CanonicalCodeSetName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}
