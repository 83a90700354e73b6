// Internet dates and the calendar of TDateTime.
#include "support/IdGlobal.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "support/IdSystem.h"

namespace {

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal only (an optional sign, then digits); no hexadecimal, no blanks.
bool TryDecimal(std::string_view text, int& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!IsAsciiDigit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
    // Testing after every digit keeps v small enough that the 64-bit product cannot overflow,
    // however long the text. The limit is one above the largest int so that "-2147483648" gets
    // through; the check after the sign is applied then refuses +2147483648.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  value = static_cast<int>(v);
  return true;
}

int DecimalDef(std::string_view text, int fallback) {
  int v;
  return TryDecimal(text, v) ? v : fallback;
}

void RemoveLeadingBlanks(std::string& s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
  s.erase(0, i);
}

bool IsLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1 March of year 0 of the proleptic Gregorian calendar, shifted so that
// 30 December 1899 is day 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the previous year, which puts the leap day at the very
  // end of the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are first moved down by 399 to get the
  // floor. An era is 400 years, or 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months are numbered from March as 0, and the 153 days of each five-month run give the month
  // starts without a table: 1 March yields 0 and 1 January yields 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Subtracting 719468 makes 1 January 1970 day 0. The move to the TDateTime origin happens in the
  // callers, through kEpochDays.
  return era * 146097 + doe - 719468;
}

// Works out to -25569, the distance from 1 January 1970 back to 30 December 1899. TryEncodeDate
// subtracts it and DecodeDateTime adds it back; the two must stay in step.
const int64_t kEpochDays = DaysFromCivil(1899, 12, 30);

// Exact inverse of DaysFromCivil, with the same March-based year and the same 1970 origin.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. Day 1460 of an era is a 29 February: (1460 -
  // 1) / 365 gives 3, so it stays in the fourth year instead of opening a fifth.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

constexpr int64_t kMillisecondsPerDay = 86400000;

}  // namespace

// The whole text must match, so "Sunday" gives 0; ParseInternetDate passes just the first three
// characters.
int DayFromName(std::string_view s) {
  static constexpr std::string_view kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  const std::string upper = UpperCaseAscii(s);
  for (int i = 0; i < 7; ++i)
    if (upper == kDays[i]) return i + 1;
  return 0;
}

int MonthFromName(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const std::string upper = UpperCaseAscii(s);
  for (int i = 0; i < 12; ++i)
    if (upper == kMonths[i]) return i + 1;
  return 0;
}

// Eats s word by word. "Sun, 06 Nov 1994 08:49:37 GMT" loses its day name, then yields 6, 11, 1994
// and the time, leaving "GMT" for the zone. An unreadable day becomes 1 and an unreadable year
// 1900, but an unknown month becomes 0, which TryEncodeDate refuses. On failure s may already be
// partly consumed.
TDateTime ParseInternetDate(std::string& s) {
  s = Trim(s);
  if (s.empty()) return 0;
  if (DayFromName(std::string_view(s).substr(0, 3)) != 0) SplitOff(s, " ");
  const int day = DecimalDef(SplitOff(s, " "), 1);
  RemoveLeadingBlanks(s);
  const int month = MonthFromName(SplitOff(s, " "));
  RemoveLeadingBlanks(s);
  int year = DecimalDef(SplitOff(s, " "), 1900);
  // Two-digit years pivot at 80: 79 becomes 2079 and 80 becomes 1980. Years from 100 up are taken
  // as written.
  if (year < 80)
    year += 2000;
  else if (year <= 99)
    year += 1900;
  TDateTime date;
  if (!TryEncodeDate(year, month, day, date)) return 0;
  RemoveLeadingBlanks(s);
  if (s.find(':') != std::string::npos) {
    std::string word = SplitOff(s, " ");
    const int hour = DecimalDef(SplitOff(word, ":"), 0);
    const int minute = DecimalDef(SplitOff(word, ":"), 0);
    const int second = DecimalDef(word, 0);
    TDateTime time;
    // An invalid time discards the date as well; the caller gets 0, not midnight of that day.
    if (!TryEncodeTime(hour, minute, second, 0, time)) return 0;
    date += time;
  }
  RemoveLeadingBlanks(s);
  return date;
}

// "+0530" gives 330 minutes, about 0.2292 of a day. Zone names such as "GMT" have no sign and give
// 0, the same as UTC.
TDateTime ParseZoneOffset(std::string_view s) {
  const std::string t = Trim(s).substr(0, 5);
  if (t.empty() || (t[0] != '+' && t[0] != '-')) return 0;
  // Both fields are plain digits: no sign, no hexadecimal.
  auto digits = [](std::string_view field, int& value) {
    if (field.size() != 2 || !IsAsciiDigit(field[0]) || !IsAsciiDigit(field[1])) return false;
    value = (field[0] - '0') * 10 + (field[1] - '0');
    return true;
  };
  int minutes, hours;
  if (t.size() < 5 || !digits(std::string_view(t).substr(3, 2), minutes) ||
      !digits(std::string_view(t).substr(1, 2), hours))
    return 0;
  TDateTime offset;
  if (!TryEncodeTime(hours, minutes, 0, 0, offset)) return 0;
  return t[0] == '-' ? -offset : offset;
}

TDateTime LocalZoneOffset() {
  const std::optional<long> minutes = IdSystem::LocalMinutesFromUtc();
  if (!minutes)
    throw EIdFailedToRetreiveTimeZoneInfo(std::string(IdResourceStrings::RSFailedTimeZoneInfo));
  return static_cast<TDateTime>(*minutes) / 1440.0;
}

TDateTime InternetDateToLocal(std::string_view s) {
  std::string rest(s);
  const TDateTime date = ParseInternetDate(rest);
  const TDateTime zone = rest.size() >= 5 ? ParseZoneOffset(rest) : 0;
  // Subtracting the sender's offset gives UTC, and adding the local one gives local time: 12:00
  // +0200 is 10:00 UTC, or 05:00 where local time is five hours behind.
  return date - zone + LocalZoneOffset();
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  // The month range must be tested before DaysInMonth is called, because the month indexes its
  // table. On failure result is left untouched.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return false;
  // 30 December 1899 gives 0, so 1 January 1900 gives 2.
  result = static_cast<TDateTime>(DaysFromCivil(year, month, day) - kEpochDays);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    return false;
  // The largest accepted time, 23:59:59.999, is 86399999 ms, so the result stays below 1 and
  // cannot spill into the next day. Noon gives 0.5.
  const int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
  result = static_cast<TDateTime>(ms) / kMillisecondsPerDay;
  return true;
}

namespace {

// Rounds half away from zero, as llround does for these values (0 to 86400000). Written out
// because llround alone would make the program load the maths library at every start.
int64_t RoundNonNegative(double value) {
  const int64_t whole = static_cast<int64_t>(value);
  return value - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

}  // namespace

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second) {
  // The whole part is the day; the time of day is the fraction's magnitude, also before 1899.
  int64_t days = static_cast<int64_t>(std::trunc(value));
  // For -1.25 the day is -1 and the fraction's magnitude is 0.25, which reads as 29 December 1899,
  // 06:00.
  int64_t ms =
      RoundNonNegative(std::fabs(value - static_cast<TDateTime>(days)) * kMillisecondsPerDay);
  // Rounding can fill up the whole day: 1.9999999999 rounds to 86400000 ms and must become day 2
  // at 00:00, otherwise the hour would come out as 24.
  if (ms >= kMillisecondsPerDay) {
    ms -= kMillisecondsPerDay;
    days += value < 0 ? -1 : 1;
  }
  CivilFromDays(days + kEpochDays, year, month, day);
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  // Milliseconds left over are dropped, not rounded into the second.
  second = static_cast<int>(ms / 1000 % 60);
}
