#pragma once
// Conversions, trimming and printf-like formatting of the run-time library. Texts are byte strings;
// only ASCII letters change case.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// Decimal, or hexadecimal with a leading "$" or "0x"; an optional sign; no blanks after the
// number. Raises EConvertError when the text is not a 32-bit integer.
int32_t StrToInt(std::string_view text);
int32_t StrToIntDef(std::string_view text, int32_t fallback);
int64_t StrToInt64(std::string_view text);
int64_t StrToInt64Def(std::string_view text, int64_t fallback);
bool TryStrToInt64(std::string_view text, int64_t& value);
std::string IntToStr(int64_t value);

// Remove bytes 0x00 to 0x20 at the start, the end, or both.
// The value of one hexadecimal digit, either letter case; -1 for any other character.
int HexDigit(char c);

std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

std::string UpperCaseAscii(std::string_view text);
std::string LowerCaseAscii(std::string_view text);

using FormatArg = std::variant<int64_t, std::string>;
// printf-like: "%s" takes a text, "%d" an integer, "%%" is a percent sign. A missing argument
// formats as nothing.
std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args);

inline FormatArg ToFormatArg(const std::string& s) {
  return s;
}
inline FormatArg ToFormatArg(std::string_view s) {
  return std::string(s);
}
inline FormatArg ToFormatArg(const char* s) {
  return std::string(s);
}
template <typename T>
requires std::is_integral_v<T> FormatArg ToFormatArg(T v) {
  return static_cast<int64_t>(v);
}

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::vector<FormatArg> list;
  (list.push_back(ToFormatArg(args)), ...);
  return FormatArgs(format, list);
}
