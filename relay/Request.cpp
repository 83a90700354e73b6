#include "relay/Request.h"

#include "rtl/SysUtils.h"

std::optional<ByteRange> ParseRangeHeader(std::string_view value) {
  // Positions beyond 18 digits cannot be a file's; refusing them keeps the sums from overflowing.
  const auto number = [](std::string_view digits) -> std::optional<int64_t> {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const std::string text = Trim(value);
  if (LowerCaseAscii(std::string_view(text).substr(0, 6)) != "bytes=") return std::nullopt;
  const std::string_view spec = std::string_view(text).substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = number(spec.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  const std::string_view last_text = spec.substr(dash + 1);
  if (!last_text.empty()) {
    range.last = number(last_text);
    if (!range.last || *range.last < range.first) return std::nullopt;
  }
  return range;
}
