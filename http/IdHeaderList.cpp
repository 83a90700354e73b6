/*
 * Finds, reads and rewrites named headers in a plain list of lines, where a long value may run on
 * over continuation lines. Reading goes from FindHeader to HeaderValueAt, which joins those lines;
 * writing goes through SetHeaderValue, which drops the old continuation lines before InsertWrapped
 * stores the new ones.
 */
#include "http/IdHeaderList.h"

#include "rtl/SysUtils.h"
#include "support/IdGlobal.h"

bool TIdHeaderList::IsContinuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

int TIdHeaderList::FindHeader(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    if (EqualText(HeaderNameAt(i), name)) return i;
  }
  return -1;
}

std::string TIdHeaderList::HeaderNameAt(int index) const {
  const std::string& line = Get(index);
  // The position counts from 1: in "Server: x" the colon is at 7, so the name is the first 6
  // characters.
  const int p = TextPos(TrimRight(Separator), line);
  return p > 0 ? line.substr(0, static_cast<size_t>(p - 1)) : std::string();
}

std::string TIdHeaderList::HeaderValueAt(int index) const {
  if (index < 0) return std::string();
  const std::string& line = Get(index);
  const size_t start = HeaderNameAt(index).size() + 1;
  std::string value = start < line.size() ? line.substr(start) : std::string();
  if (JoinContinuations) {
    for (int i = index + 1; i < Count() && IsContinuation(Get(i)); ++i) {
      // Keeps the blank already at the end or adds one, so "a" followed by "\tb" reads as "a b".
      if (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value += TrimLeft(Get(i));
      } else {
        value += ' ';
        value += TrimLeft(Get(i));
      }
    }
  }
  return TrimLeft(value);
}

std::string TIdHeaderList::HeaderValue(std::string_view name) const {
  return HeaderValueAt(FindHeader(name));
}

void TIdHeaderList::SetHeaderValue(const std::string& name, const std::string& value) {
  int i = FindHeader(name);
  if (!value.empty()) {
    // The empty line reserves an index, so that a new header and a replaced one take the same path
    // below.
    if (i < 0) i = Add(std::string());
    if (WrapLongLines) {
      RemoveContinuations(i);
      InsertWrapped(name + Separator + value, i);
    } else {
      Put(i, name + Separator + value);
    }
    return;
  }
  if (i < 0) return;
  // Has to precede Delete, or the leftover continuation lines would join the header above.
  if (WrapLongLines) RemoveContinuations(i);
  Delete(i);
}

void TIdHeaderList::RemoveContinuations(int index) {
  while (index + 1 < Count() && IsContinuation(Get(index + 1))) Delete(index + 1);
}

void TIdHeaderList::InsertWrapped(const std::string& text, int index) {
  std::string wrapped = WrapAtBlanks(text, "\r\n ", " \t", WrapWidth);
  int at = index;
  bool first = true;
  for (;;) {
    const size_t cut = wrapped.find("\r\n");
    std::string piece = TrimRight(std::string_view(wrapped).substr(0, cut));
    if (first) {
      Put(at, std::move(piece));
      first = false;
    } else {
      Insert(++at, std::move(piece));
    }
    if (cut == std::string::npos) break;
    // Erases only the line break; the blank after it stays and marks the next piece as a
    // continuation.
    wrapped.erase(0, cut + 2);
  }
}
