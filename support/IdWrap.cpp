// Word wrap that keeps quoted text and double-byte characters whole.
#include "support/IdGlobal.h"

#include <string>

// With break text "\n", a blank as break character and width 5, "aa bb cc" becomes "aa \nbb cc":
// after "bb" the column is 6, and the last break lies at 3.
std::string WrapAtBlanks(std::string_view text, std::string_view break_text,
                         std::string_view break_chars, int width) {
  // Positions are 1-based, as the rules that callers rely on are stated that way.
  const int length = static_cast<int>(text.size());
  auto at = [&](int position) { return static_cast<unsigned char>(text[position - 1]); };
  auto is_break_char = [&](unsigned char c) {
    return break_chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string result;
  int position = 1, column = 1, line_start = 1, break_position = 0;
  bool in_quotes = false, break_present = false;
  while (position <= length) {
    const unsigned char c = at(position);
    const bool quote = c == '"';
    if (IsLeadByte(c)) {
      ++position;
      // A double-byte character counts two columns, and its trail byte is not tested as a quote or
      // a break.
      ++column;
    } else if (!break_text.empty() && c == static_cast<unsigned char>(break_text[0])) {
      if (!in_quotes && EqualText(text.substr(static_cast<size_t>(position - 1), break_text.size()),
                                  break_text)) {
        // A break already in the text ends the line whatever the column; its last byte becomes the
        // break position.
        break_present = true;
        position += static_cast<int>(break_text.size()) - 1;
        break_position = position;
      }
    } else if (is_break_char(c)) {
      if (!in_quotes) break_position = position;
    } else if (c == '"') {
      in_quotes = !in_quotes;
    }
    ++position;
    ++column;
    if (!in_quotes && (break_present || (column > width && break_position > line_start))) {
      column = position - break_position;
      result.append(text.substr(static_cast<size_t>(line_start - 1),
                                static_cast<size_t>(break_position - line_start + 1)));
      // Only the reading position moves on. The next line still starts right after the break, so
      // the skipped characters are copied with it.
      if (!quote)
        while (position <= length &&
               (is_break_char(at(position)) || at(position) == '\r' || at(position) == '\n'))
          ++position;
      // A break found in the text is not doubled.
      if (!break_present && position < length) result.append(break_text);
      line_start = break_position + 1;
      break_present = false;
    }
  }
  if (line_start <= length) result.append(text.substr(static_cast<size_t>(line_start - 1)));
  return result;
}
