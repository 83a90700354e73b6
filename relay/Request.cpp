/*
 * Reads two client headers into values the relay can act on, and works out where a byte range
 * falls in a file. ParseRangeHeader yields a ByteRange without knowing the file's size; Within
 * applies the size later, and Text writes the range back as a header value. PreferredLanguage
 * weighs the entries of an "Accept-Language" list to choose between the two page languages.
 * Malformed input raises no error here: a bad range counts as none, and a language entry with an
 * unreadable weight is skipped.
 */
#include "relay/Request.h"

#include <algorithm>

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
  // The unit is matched in any letter case, with outer blanks removed. Blanks inside the range
  // fail the digit check.
  const std::string text = Trim(value);
  if (LowerCaseAscii(std::string_view(text).substr(0, 6)) != "bytes=") return std::nullopt;
  const std::string_view spec = std::string_view(text).substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (dash == 0) {
    // "bytes=-N": the last N bytes.
    const auto length = number(spec.substr(1));
    if (!length) return std::nullopt;
    ByteRange range;
    range.suffix_length = *length;
    return range;
  }
  const auto first = number(spec.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range;
  range.first = *first;
  const std::string_view last_text = spec.substr(dash + 1);
  // In "0-1,5-9" the text after the first dash is "1,5-9", whose comma is no digit, so a list of
  // ranges is refused here. A last position before the first is refused as well.
  if (!last_text.empty()) {
    range.last = number(last_text);
    if (!range.last || *range.last < range.first) return std::nullopt;
  }
  return range;
}

// Both ends are inclusive. In a file of 200 bytes "bytes=-500" gives 0 to 199, "bytes=150-900"
// gives 150 to 199, and "bytes=200-" gives none. An empty file has no range at all.
std::optional<ByteRange::Span> ByteRange::Within(int64_t size) const {
  if (suffix_length) {
    // A suffix longer than the file asks for all of it; one of no bytes asks for nothing.
    if (*suffix_length == 0 || size <= 0) return std::nullopt;
    return Span{size - std::min(*suffix_length, size), size - 1};
  }
  if (first >= size) return std::nullopt;
  return Span{first, last ? std::min(*last, size - 1) : size - 1};
}

std::string ByteRange::Text() const {
  if (suffix_length) return "bytes=-" + std::to_string(*suffix_length);
  std::string text = "bytes=" + std::to_string(first) + "-";
  if (last) text += std::to_string(*last);
  return text;
}

namespace {

// The weight of a "q=" parameter, in thousandths; none when it is not a weight (0 to 1, at most
// three decimals).
std::optional<int> Weight(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = (text[0] - '0') * 1000;
  if (text.size() == 1) return thousandths;
  // Five characters are the longest weight, as in "0.125". The digits add 100, 20 and 5, giving
  // 125.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  // Refuses values such as "1.001", which pass the checks on form.
  if (thousandths > 1000) return std::nullopt;
  return thousandths;
}

}  // namespace

// An entry without a weight counts 1000, so "ja,en;q=0.8" compares 1000 with 800 and picks
// Japanese. Ties go to English: "ja,en", "*" and "fr" all do. A blank header counts as an absent
// one.
Pages::TLanguage PreferredLanguage(const std::optional<std::string>& accept_language) {
  if (!accept_language || Trim(*accept_language).empty()) return Pages::TLanguage::kJapanese;
  std::optional<int> japanese, english, others;
  std::string_view rest = *accept_language;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t semicolon = item.find(';');
    const std::string tag = LowerCaseAscii(Trim(std::string_view(item).substr(0, semicolon)));
    std::optional<int> weight = 1000;
    if (semicolon != std::string::npos) {
      const std::string parameter = Trim(std::string_view(item).substr(semicolon + 1));
      if (LowerCaseAscii(std::string_view(parameter).substr(0, 2)) == "q=")
        weight = Weight(Trim(std::string_view(parameter).substr(2)));
    }
    // A range whose weight cannot be read says nothing.
    if (!weight || tag.empty()) continue;
    // Matches the language itself or a subtag after "-": "en-us" counts as "en", but "eng" does
    // not.
    const auto names = [&tag](std::string_view language) {
      return tag == language || (tag.size() > language.size() && tag.starts_with(language) &&
                                 tag[language.size()] == '-');
    };
    std::optional<int>* slot = names("ja")   ? &japanese
                               : names("en") ? &english
                               : tag == "*"  ? &others
                                             : nullptr;
    // Of several entries for one language the highest weight counts, whatever their order.
    if (slot != nullptr) *slot = std::max(slot->value_or(0), *weight);
  }
  // "*" stands in just for a language not named, so "ja;q=0,*" leaves Japanese at 0 and gives
  // English 1000.
  const int japanese_weight = japanese.value_or(others.value_or(0));
  const int english_weight = english.value_or(others.value_or(0));
  return japanese_weight > english_weight ? Pages::TLanguage::kJapanese
                                          : Pages::TLanguage::kEnglish;
}
