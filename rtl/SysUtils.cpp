/*
 * Turns text into integers and back, trims and changes the case of byte strings, and expands
 * format strings. The integer readers share ParseInteger, which takes the bounds of the wanted
 * type and reports bad text as false; its callers turn that into an exception, a fallback or a
 * plain false. No state is kept between calls, and the text functions return new strings.
 */
#include "rtl/SysUtils.h"

#include <limits>

#include "rtl/Exception.h"

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// The cast matters where char is signed: without it bytes from 0x80 up, such as those of UTF-8
// letters, would be negative and be trimmed as blanks.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Reads blanks, sign, base prefix and digits in that order, so "-$10" gives -16 while "$-10"
// fails. `result` is written only on success, which is why callers may pass an uninitialised
// variable.
bool ParseInteger(std::string_view text, int64_t low, int64_t high, int64_t& result) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;  // leading blanks are allowed, trailing are not
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Rejects empty text as well as a sign or prefix with no digit after it, such as "-" or "0x".
  if (i >= text.size()) return false;
  // Accumulate as unsigned so the most negative value parses; hexadecimal may use the full
  // unsigned range of the type, as a bit pattern.
  uint64_t magnitude = 0;
  // For 32 bits the limit is 2147483647, or 2147483648 after a minus sign, and 4294967295 for
  // hexadecimal.
  const uint64_t limit = base == 16 ? static_cast<uint64_t>(high) * 2 + 1
                                    : static_cast<uint64_t>(high) + (negative ? 1 : 0);
  for (; i < text.size(); ++i) {
    int d =
        base == 16 ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) return false;
    // Tests before multiplying, so the accumulator cannot wrap. With limit 2147483647, reading the
    // final 8 of "2147483648" compares 214748364 with (2147483647 - 8) / 10 = 214748363 and fails;
    // after a minus sign the quotient is 214748364 and the digit is accepted.
    if (magnitude > (limit - d) / base) return false;
    magnitude = magnitude * base + d;
  }
  int64_t value;
  if (base == 16) {
    // A hexadecimal text is a bit pattern of the type's width: $FFFFFFFF is -1 for 32 bits.
    value = magnitude > static_cast<uint64_t>(high) ? static_cast<int64_t>(magnitude - limit - 1)
                                                    : static_cast<int64_t>(magnitude);
    if (negative) value = static_cast<int64_t>(0 - static_cast<uint64_t>(value));
  } else if (negative) {
    // Negated as unsigned because the magnitude of the lowest 64-bit value does not fit in
    // int64_t.
    value = static_cast<int64_t>(0 - magnitude);
  } else {
    value = static_cast<int64_t>(magnitude);
  }
  if (value < low || value > high) return false;
  result = value;
  return true;
}

std::string NotAnInteger(std::string_view text) {
  return "'" + std::string(text) + "' is not a valid integer value";
}

}  // namespace

int32_t StrToInt(std::string_view text) {
  int64_t v;
  if (!ParseInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                    v))
    throw EConvertError(NotAnInteger(text));
  return static_cast<int32_t>(v);
}

int32_t StrToIntDef(std::string_view text, int32_t fallback) {
  int64_t v;
  if (!ParseInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                    v))
    return fallback;
  return static_cast<int32_t>(v);
}

bool TryStrToInt64(std::string_view text, int64_t& value) {
  return ParseInteger(text, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max(), value);
}

int64_t StrToInt64(std::string_view text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) throw EConvertError(NotAnInteger(text));
  return v;
}

int64_t StrToInt64Def(std::string_view text, int64_t fallback) {
  int64_t v;
  return TryStrToInt64(text, v) ? v : fallback;
}

std::string IntToStr(int64_t value) {
  return std::to_string(value);
}

std::string TrimLeft(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && IsBlank(text[b])) ++b;
  return std::string(text.substr(b));
}

std::string TrimRight(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && IsBlank(text[e - 1])) --e;
  return std::string(text.substr(0, e));
}

std::string Trim(std::string_view text) {
  // Both scans stop where they meet, so a text of blanks alone gives an empty string.
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string UpperCaseAscii(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string LowerCaseAscii(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char conversion = format[++i];
    if (conversion == '%') {
      out += '%';
      continue;
    }
    // An unknown conversion is copied through with its percent sign and uses up no argument.
    if (conversion != 's' && conversion != 'd') {
      out += '%';
      out += conversion;
      continue;
    }
    if (next >= args.size()) continue;
    // The stored type decides the output, not the letter: "%d" given a text prints that text.
    const FormatArg& a = args[next++];
    if (const auto* s = std::get_if<std::string>(&a))
      out += *s;
    else
      out += std::to_string(std::get<int64_t>(a));
  }
  return out;
}
