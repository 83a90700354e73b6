// Text search and comparison; the character set they go by is IdCodeSet.cpp's, the dates are
// IdDateTime.cpp's and the word wrap IdWrap.cpp's.
#include "support/IdGlobal.h"

#include <string>

#include "rtl/Application.h"

TTextPosFunction TextPos = PlainTextPos;

int PlainTextPos(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  const size_t p = s.find(sub);
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

int MultiByteTextPos(std::string_view sub, std::string_view s) {
  sub = sub.substr(0, sub.find('\0'));
  s = s.substr(0, s.find('\0'));
  if (sub.empty() || s.empty()) return 0;
  // Walk from the start so that every match is judged at a character boundary.
  size_t i = 0;
  while (i + sub.size() <= s.size()) {
    if (s.compare(i, sub.size(), sub) == 0) return static_cast<int>(i + 1);
    i += IsLeadByte(static_cast<unsigned char>(s[i])) ? 2 : 1;
  }
  return 0;
}

std::string SplitOff(std::string& input, std::string_view delim, bool do_delete) {
  int p = 0;
  if (delim.size() == 1 && delim[0] == '\0')
    p = PlainTextPos(delim, input);
  else if (!delim.empty())
    p = TextPos(delim, input);
  if (p == 0) {
    std::string result = input;
    if (do_delete) input.clear();
    return result;
  }
  std::string result = input.substr(0, static_cast<size_t>(p - 1));
  if (do_delete) input.erase(0, static_cast<size_t>(p - 1) + delim.size());
  return result;
}

int LastPos(std::string_view sub, std::string_view s, int start) {
  const int length = static_cast<int>(sub.size());
  const int size = static_cast<int>(s.size());
  if (start == -1) start = size;
  if (start >= size - length + 1) start = size - length + 1;
  for (int i = start; i >= 1; --i)
    if (EqualText(s.substr(static_cast<size_t>(i - 1), static_cast<size_t>(length)), sub)) return i;
  return 0;
}

bool EqualText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (IsLeadByte(ca) && i + 1 < a.size()) {
      // A double-byte character compares exactly: its trail byte may look like an ASCII letter.
      if (ca != cb || a[i + 1] != b[i + 1]) return false;
      ++i;
      continue;
    }
    if (fold(ca) != fold(cb)) return false;
  }
  return true;
}

int IndexOfText(std::string_view s, const std::vector<std::string>& list, bool case_sensitive) {
  for (size_t i = 0; i < list.size(); ++i)
    if (case_sensitive ? list[i] == s : EqualText(list[i], s)) return static_cast<int>(i);
  return -1;
}

bool InMainThread() {
  return IsMainThread();
}
