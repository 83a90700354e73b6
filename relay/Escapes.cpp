/*
 * Decodes %XX escapes under the caller's rule for broken ones, and writes control bytes and
 * backslashes as visible escapes for a log. Both build a new string in a single pass over the
 * input.
 */
#include "relay/Escapes.h"

#include <algorithm>
#include <cstdio>

#include "rtl/SysUtils.h"

bool PercentDecode(std::string_view text, std::string& out, TBrokenEscape rule) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Counts the bytes left after the "%", at most two, so that a "%" near the end never reads
    // past the text.
    const size_t digits = std::min<size_t>(2, text.size() - i - 1);
    const int high = digits > 0 ? HexDigit(text[i + 1]) : -1;
    const int low = digits > 1 ? HexDigit(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      const char c = static_cast<char>(high * 16 + low);
      if (c == '\0' && rule == TBrokenEscape::kRefuse) return false;
      out += c;
      i += 2;
      continue;
    }
    switch (rule) {
      case TBrokenEscape::kRefuse:
        return false;
      case TBrokenEscape::kKeep:
        // The index stays on the "%", so the bytes after it are read afresh: "%%41" becomes "%A".
        out += '%';
        break;
      case TBrokenEscape::kNul:
        // A lone digit at the very end is read by itself; anything else not a digit is NUL.
        out += static_cast<char>(digits == 1 && high >= 0 ? high : 0);
        i += digits;
        break;
    }
  }
  return true;
}

void percent_decode(std::string& s) {
  std::string decoded;
  PercentDecode(s, decoded, TBrokenEscape::kNul);
  s = std::move(decoded);
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      // Four characters such as \x0A and the closing NUL.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}
