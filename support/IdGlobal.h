#pragma once
// Text, date and housekeeping helpers shared by the protocol components. Texts are byte strings
// (NUL allowed); positions are 1-based and 0 means "not found". Implemented by concern: code sets
// (IdCodeSet.cpp), text search (IdGlobal.cpp), dates (IdDateTime.cpp), word wrap (IdWrap.cpp).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/IdCodeSetName.h"

// Days since 30 December 1899 00:00; the fraction is the time of day. 0 means no date.
using TDateTime = double;

// Position of the first occurrence of sub in s. Chosen once at start-up from the character set
// of the process's locale: with a double-byte set (Shift_JIS, CP932, EUC, GBK, Big5, ...) it is
// the multi-byte search that never matches at a trail byte; otherwise the plain byte search.
using TTextPosFunction = int (*)(std::string_view sub, std::string_view s);
extern TTextPosFunction TextPos;
int PlainTextPos(std::string_view sub, std::string_view s);
int MultiByteTextPos(std::string_view sub, std::string_view s);

// The lead-byte test of the current character set (false for every byte in single-byte and UTF-8
// sets).
bool IsLeadByte(unsigned char c);
// Chooses TextPos and the lead-byte table for a character set name as the system reports it
// ("UTF-8", "SHIFT_JIS", "CP932", ...). Start-up calls it with the locale's set; tests call it
// to switch.
void SelectCodeSet(std::string_view code_set);
// Selects the character set of the named locale: the name the process's locale settings give
// (the caller reads them; empty means "C"). On Windows the process's ANSI code page, whatever
// the name.
void SelectCodeSetFromLocale(std::string_view locale_name);

// The text before the first delim; with do_delete, that text and the delimiter leave input (all
// of it when delim is absent).
std::string SplitOff(std::string& input, std::string_view delim, bool do_delete = true);
// Position of the last occurrence of sub in s at or before start (-1: the end), ignoring case.
int LastPos(std::string_view sub, std::string_view s, int start = -1);
// Equal ignoring letter case only.
bool EqualText(std::string_view a, std::string_view b);
// Index of the first equal element, or -1.
int IndexOfText(std::string_view s, const std::vector<std::string>& list, bool case_sensitive);
int DayFromName(std::string_view s);    // 1 (SUN) to 7, or 0
int MonthFromName(std::string_view s);  // 1 (JAN) to 12, or 0

// Parses an internet (RFC 1123) date; s is left holding what follows the time. 0 on failure.
TDateTime ParseInternetDate(std::string& s);
// "+hhmm" or "-hhmm" as a fraction of a day; 0 for anything else.
TDateTime ParseZoneOffset(std::string_view s);
// Local time minus UTC now, in whole minutes, as a fraction of a day. Raises
// EIdFailedToRetreiveTimeZoneInfo when the system cannot tell.
TDateTime LocalZoneOffset();
TDateTime InternetDateToLocal(std::string_view s);

// Wraps text at break characters (never inside double quotes, never splitting a double-byte
// character), inserting break_text; see the implementation for the exact rules.
std::string WrapAtBlanks(std::string_view text, std::string_view break_text,
                         std::string_view break_chars, int width);

inline int32_t SmallerOf(int32_t a, int32_t b) {
  return b < a ? b : a;
}

// Clears the reference first, then releases what it held.
template <typename T>
void FreeAndClear(std::unique_ptr<T>& reference) {
  std::unique_ptr<T> held = std::move(reference);
  held.reset();
}

bool InMainThread();

// Calendar helpers for TDateTime.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second);
