/*
 * Runs tables of input and expected output through the text, date, zone and wrapping functions,
 * with a trace that names the failing row. Text positions count from 1, and 0 means not found. The
 * selected character set is process-wide state that TextPos, IsLeadByte, EqualText, SplitOff and
 * WrapAtBlanks follow, so tests that select one use a fixture that resets it. Tests that depend on
 * TZ or LOCPATH hold an EnvGuard for as long as they need the value. Dates are mostly compared as
 * text made by Show.
 */
#include "support/IdGlobal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "support/IdException.h"

namespace {

using namespace std::string_literals;

// A TDateTime counts days, so an hour is 1/24 and a zone of -0530 is -5.5 * kHour.
constexpr TDateTime kHour = 1.0 / 24;

// Selects a character set for one test and goes back to the plain search afterwards.
class CodeSetTest : public testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a selected set cannot leak into the next test of the same
  // process.
  void TearDown() override { SelectCodeSet(""); }
  static void UseShiftJis() { SelectCodeSet("SHIFT_JIS"); }
};

// Sets an environment variable for one scope and puts the old value back.
class EnvGuard {
 public:
  // An empty `value` unsets the variable for the scope. The old value is copied at once, because
  // setenv may overwrite the memory getenv points to.
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
    // Makes the C library take up a changed TZ now; localtime_r, for one, need not look at the
    // variable again by itself.
    tzset();
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
    // Without this the time functions could go on using the zone of the scope that just ended.
    tzset();
  }
  // A copy would put the old value back a second time, perhaps over a newer one.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Kept as a pointer, not copied: the name must outlive the guard, as the string literals used
  // here do.
  const char* name_;
  // Empty when the variable was not set, which the destructor must tell apart from a variable set
  // to an empty string.
  std::optional<std::string> old_;
};

// Gives a date as fixed-width text, so that a mismatch is readable and rounding noise far below a
// second does not matter. A value of 0 shows as "1899-12-30 00:00:00".
std::string Show(TDateTime value) {
  int y, mo, d, h, mi, s;
  DecodeDateTime(value, y, mo, d, h, mi, s);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return text;
}

TEST_F(CodeSetTest, PlainSearchFindsTheFirstByteOccurrence) {
  struct Case {
    std::string sub, s;
    int pos;
  };
  // The last row is the byte search's view of 0x83 0x5C 0x5C: it reports 2, inside what Shift_JIS
  // reads as one character. The `s` suffix keeps text after a NUL, which a plain literal would
  // lose on conversion to std::string.
  const Case cases[] = {
      {"b", "abcb", 2},     {"cb", "abcb", 3},           {"", "abc", 0},
      {"x", "", 0},         {"abcd", "abc", 0},          {"B", "abc", 0},  // case-sensitive
      {"\0b"s, "a\0b"s, 2}, {"\x5c", "\x83\x5c\x5c", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sub) + " in " + testing::PrintToString(c.s));
    EXPECT_EQ(PlainTextPos(c.sub, c.s), c.pos);
    EXPECT_EQ(TextPos(c.sub, c.s), c.pos);
  }
}

TEST_F(CodeSetTest, MultiByteSearchNeverMatchesAtATrailByte) {
  UseShiftJis();
  // TextPos holds whichever search is selected. The rows below mean nothing under the plain
  // search, so a wrong selection ends the test here.
  ASSERT_EQ(TextPos, MultiByteTextPos);
  struct Case {
    std::string sub, s;
    int pos;
  };
  // The walk takes a lead byte and its successor as one step. In 0x83 0x83 0x83 0x5C the steps are
  // bytes 1-2 and 3-4, so the backslash is a trail byte and the result is 0. With one 0x83 fewer
  // the steps are 1-2 and 3, and it is found at 3. A search text of a lone NUL counts as empty and
  // is not found.
  const Case cases[] = {
      // The backslash is the second half of a character.
      {"\\", "\x83\\", 0},
      // The next backslash stands alone.
      {"\\", "\x83\\\\", 3},
      // The second 0x83 is a trail byte, so the backslash after it stands alone: whether a byte
      // trails is decided by walking from the start, not by looking at the byte before it.
      {"\\", "\x83\x83\\", 3},
      {"\\", "\x83\x83\x83\\", 0},
      // A whole character is found.
      {"\x83\\", "x\x83\\", 2},
      {"/", "\x81/\x81/ /", 6},
      // Both texts end at their first NUL.
      {"a\0z"s, "xa"s, 2},
      {"a"s, "x\0a"s, 0},
      {"\0"s, "a\0"s, 0},
      {"", "abc", 0},
      {"abc", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sub) + " in " + testing::PrintToString(c.s));
    EXPECT_EQ(TextPos(c.sub, c.s), c.pos);
  }
}

TEST_F(CodeSetTest, CodeSetNamesChooseTheLeadBytes) {
  struct Case {
    const char* name;
    std::vector<unsigned char> lead, not_lead;
  };
  // The rows probe both sides of the range edges. Shift_JIS leads are 0x81-0x9F and 0xE0-0xFC,
  // with single-byte characters between them; the other double-byte sets here run from 0x81 to
  // 0xFE. UTF-8 has no lead bytes in this sense: its continuation bytes are never ASCII values, so
  // a byte search cannot mistake one for a delimiter such as "/".
  const Case cases[] = {
      {"SHIFT_JIS", {0x81, 0x9F, 0xE0, 0xFC}, {0x80, 0xA0, 0xDF, 0xFD, 0x5C, 0x41}},
      {"Shift-JIS", {0x81, 0xFC}, {0xA0}},
      {"SJIS", {0x81, 0xFC}, {0xA0}},
      {"cp932", {0x81, 0xFC}, {0xA0}},
      {"WINDOWS-31J", {0x81, 0xFC}, {0xA0}},
      {"EUC-JP", {0x81, 0xA0, 0xFE}, {0x80, 0xFF, 0x41}},
      {"EUC-KR", {0x81, 0xFE}, {0xFF}},
      {"GB2312", {0x81, 0xFE}, {0xFF}},
      {"GBK", {0x81, 0xFE}, {0xFF}},
      {"CP936", {0x81, 0xFE}, {0xFF}},
      {"CP949", {0x81, 0xFE}, {0xFF}},
      {"BIG5", {0x81, 0xFE}, {0xFF}},
      {"CP950", {0x81, 0xFE}, {0xFF}},
      {"UTF-8", {}, {0x81, 0xC3, 0xE3, 0xFE}},
      {"ANSI_X3.4-1968", {}, {0x81, 0xFE}},
      {"ISO-8859-1", {}, {0x81, 0xFE}},
      {"", {}, {0x81}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No reset between rows: a selection must fully replace the one before, so UTF-8 after CP950
    // has to clear the lead bytes again.
    SelectCodeSet(c.name);
    // The cast makes a failure print the byte's number instead of a raw character.
    for (unsigned char b : c.lead) EXPECT_TRUE(IsLeadByte(b)) << int(b);
    for (unsigned char b : c.not_lead) EXPECT_FALSE(IsLeadByte(b)) << int(b);
    // The search has to change together with the lead bytes: a set without any goes back to the
    // plain one.
    EXPECT_EQ(TextPos, c.lead.empty() ? PlainTextPos : MultiByteTextPos);
  }
}

TEST_F(CodeSetTest, LocaleCharacterSetIsReadAndTheLocaleRestored) {
  // A double-byte locale built for this test only (no system locale is touched).
  testing_support::TempDir dir;
  // The time limit keeps a hanging localedef from blocking the run; its exit status is checked
  // next, since the rest needs the built locale.
  const std::string command =
      "timeout 30 localedef -i ja_JP -f EUC-JP " + dir.Path() + "/ja_JP.EUC-JP >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "localedef could not build ja_JP.EUC-JP";
  // A null locale only asks for the current name. It is copied because a later setlocale call may
  // overwrite the returned string.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  {
    // LOCPATH makes glibc look for locales in the temporary directory. The guard ends before the
    // checks, so what was selected must hold without the variable.
    EnvGuard locpath("LOCPATH", dir.Path());
    SelectCodeSetFromLocale("ja_JP.EUC-JP");
  }
  EXPECT_EQ(TextPos, MultiByteTextPos);
  // 0xA4 lies inside EUC-JP's lead range 0x81-0xFE, and leads nothing once a plain set is
  // selected.
  EXPECT_TRUE(IsLeadByte(0xA4));
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);

  // A UTF-8 name or the C locale is settled without loading anything; the outcome must be the
  // same as loading it. An empty name is the C locale.
  struct Case {
    std::string name;
    bool double_byte;
  };
  // The double-byte row comes first, so the "C" row has something to undo. "ja_JP.utf8@euro" was
  // not built in the directory, so its result has to come from the name.
  const Case cases[] = {
      {"ja_JP.EUC-JP", true},     {"C", false},     {"C.UTF-8", false},
      {"ja_JP.utf8@euro", false}, {"POSIX", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      EnvGuard locpath("LOCPATH", dir.Path());
      SelectCodeSetFromLocale(c.name);
    }
    EXPECT_EQ(TextPos, c.double_byte ? MultiByteTextPos : PlainTextPos);
    EXPECT_EQ(IsLeadByte(0xA4), c.double_byte);
    EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
  }

  // A locale that cannot be loaded ends like a single-byte one: plain search, no lead bytes and an
  // unchanged process locale.
  for (const char* single : {"C.UTF-8", "C", "no_SUCH.locale"}) {
    SCOPED_TRACE(single);
    SelectCodeSetFromLocale(single);
    EXPECT_EQ(TextPos, PlainTextPos);
    EXPECT_FALSE(IsLeadByte(0xA4));
    EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
  }
}

TEST_F(CodeSetTest, SplitOffCutsAtTheFirstDelimiter) {
  struct Case {
    std::string input, delim;
    bool do_delete;
    std::string result, left;
  };
  // With `do_delete` the input keeps what follows the first delimiter, and one delimiter is
  // removed, so "a//b" leaves "/b". If there is no delimiter the whole text is the result and the
  // input becomes empty. Without `do_delete` the input stays as it was.
  const Case cases[] = {
      {"ab/cd", "/", true, "ab", "cd"},
      {"abcd", "/", true, "abcd", ""},
      {"ab/cd", "/", false, "ab", "ab/cd"},
      {"abcd", "/", false, "abcd", "abcd"},
      {"http://h/x", "://", true, "http", "h/x"},
      {"a//b", "/", true, "a", "/b"},
      {"/ab", "/", true, "", "ab"},
      {"ab/", "/", true, "ab", ""},
      {"aXb", "x", true, "aXb", ""},  // case-sensitive
      {"abc", "", true, "abc", ""},   // an empty delimiter is never found
      {"ab\0cd\0e"s, "\0"s, true, "ab", "cd\0e"s},
      {"", "/", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input) + " at " + testing::PrintToString(c.delim));
    // SplitOff shortens its argument in place, so it works on a copy and the table row stays whole
    // for the trace.
    std::string input = c.input;
    EXPECT_EQ(SplitOff(input, c.delim, c.do_delete), c.result);
    EXPECT_EQ(input, c.left);
  }
}

TEST_F(CodeSetTest, SplitOffInADoubleByteSetSkipsTrailBytesButStillFindsNul) {
  UseShiftJis();
  // The bytes are 0x83 0x5C x 0x5C y. The backslash at 2 belongs to the first character, so the
  // cut falls at 4.
  std::string input = "\x83\\x\\y";
  EXPECT_EQ(SplitOff(input, "\\"), "\x83\\x");
  EXPECT_EQ(input, "y");
  input = "ab\0cd"s;  // the position search stops at NUL; the NUL delimiter is searched plainly
  EXPECT_EQ(SplitOff(input, "\0"s), "ab");
  EXPECT_EQ(input, "cd");
}

TEST(IdGlobalTest, LastPosSearchesBackwardsIgnoringCase) {
  struct Case {
    std::string sub, s;
    int start, pos;
  };
  // `start` is the last position where a match may begin, and -1 stands for the end of the text.
  // In "abab" a start of 3 finds "ab" at 3, while 2 gives 1. A start past the end counts as the
  // end; 0 and -5 find nothing.
  const Case cases[] = {
      {"/", "/a/b/c", -1, 5}, {"/", "abc", -1, 0},        {"X", "axa", -1, 2},
      {"/", "/a/b/c", 4, 3},  {"/", "/a/b/c", 1, 1},      {"/", "/a/b/c", 0, 0},
      {"/", "/a/b/c", 99, 5}, {"ab", "abab", -1, 3},      {"AB", "abab", 3, 3},
      {"ab", "abab", 2, 1},   {"abc", "ab", -1, 0},       {"/", "", -1, 0},
      {"/", "a/", -5, 0},     {"a\0"s, "a\0a\0"s, -1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sub) + " in " + testing::PrintToString(c.s) + " from " +
                 std::to_string(c.start));
    EXPECT_EQ(LastPos(c.sub, c.s, c.start), c.pos);
  }
}

TEST_F(CodeSetTest, EqualTextIgnoresLetterCaseOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"a\0b"s, "A\0B"s, true},
      {"a\0b"s, "a\0c"s, false},
      {"a", "a\0"s, false},
      {"[", "{", false},  // same letters apart from bit 0x20, but not letters
      {"@", "`", false},
      {"]", "}", false},
      {"\xe9", "\xc9", false},                  // bytes above ASCII compare exactly
      {"\xef\xbc\xa1", "\xef\xbd\x81", false},  // full-width A against full-width a
      {"\xef\xbc\xa1", "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(EqualText(c.a, c.b), c.equal);
    // Run both ways round because the result must not depend on which text is shorter or holds the
    // capital.
    EXPECT_EQ(EqualText(c.b, c.a), c.equal);
  }
}

TEST_F(CodeSetTest, EqualTextNeverFoldsATrailByte) {
  // 0x83 0x41 and 0x83 0x61 are two different characters whose trail bytes look like A and a.
  EXPECT_TRUE(EqualText("\x83\x41", "\x83\x61"));  // single-byte set: plain letters
  // The selection changes in mid-test: the same two byte pairs that were equal a line ago must now
  // differ.
  UseShiftJis();
  EXPECT_FALSE(EqualText("\x83\x41", "\x83\x61"));
  // The letters around the double-byte character still fold; its trail byte must match exactly.
  EXPECT_TRUE(EqualText("x\x83\x41y", "X\x83\x41Y"));
  EXPECT_TRUE(EqualText("a\x83", "A\x83"));  // a lead byte at the very end stands alone
}

TEST(IdGlobalTest, IndexOfTextFindsTheFirstEqualElement) {
  // Indexes count from 0 and -1 means absent, unlike the text positions. The last argument asks
  // for exact case: "head" stops at "Head" (1) without it and goes on to 2 with it.
  const std::vector<std::string> list = {"GET", "Head", "head", "POST"};
  EXPECT_EQ(IndexOfText("head", list, false), 1);
  EXPECT_EQ(IndexOfText("head", list, true), 2);
  EXPECT_EQ(IndexOfText("HEAD", list, true), -1);
  EXPECT_EQ(IndexOfText("post", list, false), 3);
  EXPECT_EQ(IndexOfText("PUT", list, false), -1);
  EXPECT_EQ(IndexOfText("", {}, false), -1);
}

TEST(IdGlobalTest, DayAndMonthNames) {
  struct Case {
    std::string name;
    int day, month;
  };
  // Days run from Sunday = 1 to Saturday = 7 and months from 1 to 12; 0 means no such name. Only
  // the bare three letters count, so "sunday", "Nov " and "Sun," fail. The byte 0xD5 is "U" with
  // its top bit set and must not pass for the letter.
  const Case cases[] = {
      {"sun", 1, 0},  {"SAT", 7, 0}, {"Wed", 4, 0},    {"sunday", 0, 0},
      {"su", 0, 0},   {"jan", 0, 1}, {"DEC", 0, 12},   {"May", 0, 5},
      {"Nov ", 0, 0}, {"", 0, 0},    {"s\xd5n", 0, 0}, {"Sun,", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DayFromName(c.name), c.day);
    EXPECT_EQ(MonthFromName(c.name), c.month);
  }
}

TEST(IdGlobalTest, CalendarEncodesAndDecodesDays) {
  struct Case {
    int y, mo, d;
    TDateTime days;
  };
  // Day 0 is 1899-12-30. 1900-03-01 is day 61 because February 1900 had 28 days: 1 January is day
  // 2, 1 February day 33, and 28 more make 61.
  const Case cases[] = {
      {1899, 12, 30, 0},   {1899, 12, 31, 1},    {1900, 3, 1, 61},   {1994, 11, 6, 34644},
      {2000, 1, 1, 36526}, {2000, 2, 29, 36585}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.mo) + "-" + std::to_string(c.d));
    // Starts at a value no row expects, so the row for day 0 passes only if the call really stores
    // its result.
    TDateTime value = -99;
    ASSERT_TRUE(TryEncodeDate(c.y, c.mo, c.d, value));
    EXPECT_EQ(value, c.days);
    int y, mo, d, h, mi, s;
    DecodeDateTime(value, y, mo, d, h, mi, s);
    EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({c.y, c.mo, c.d, 0, 0, 0}));
  }
  TDateTime value;
  // Years outside 1 to 9999 are refused, and so is 29 February 1900: a century year is a leap year
  // only when 400 divides it.
  for (auto [y, mo, d] : {std::tuple{2001, 2, 29},
                          {1900, 2, 29},
                          {2000, 4, 31},
                          {2000, 13, 1},
                          {2000, 0, 1},
                          {2000, 1, 0},
                          {0, 1, 1},
                          {10000, 1, 1}})
    EXPECT_FALSE(TryEncodeDate(y, mo, d, value)) << y << "-" << mo << "-" << d;

  // A time is a fraction of a day: 17:49:37 is 64177 of 86400 seconds, about 0.7428. Added to day
  // 34644 it gives the full date.
  ASSERT_TRUE(TryEncodeTime(17, 49, 37, 0, value));
  EXPECT_EQ(Show(34644 + value), "1994-11-06 17:49:37");
  // The whole part -1 picks 29 December, and 0.25 of a day is added to it as 6 hours, not taken
  // away.
  EXPECT_EQ(Show(-1.25), "1899-12-29 06:00:00");  // before 1899 the time is the fraction's size
  // This is about 9 microseconds before midnight. Rounding to whole seconds has to carry into the
  // day and must not show 23:59:59 or 24:00:00.
  EXPECT_EQ(Show(1.0 - 1e-10), "1899-12-31 00:00:00");
  for (auto [h, mi, s, ms] :
       {std::tuple{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}})
    EXPECT_FALSE(TryEncodeTime(h, mi, s, ms, value)) << h << ":" << mi << ":" << s << "." << ms;
}

TEST(IdGlobalTest, ParseInternetDateReadsTheRfc1123FormAndLeavesTheZone) {
  struct Case {
    std::string text;
    std::string date;  // empty: the parse fails and gives 0
    std::string left;
  };
  // `left` is what the parser did not consume. Two-digit years up to 79 fall in the 2000s and from
  // 80 in the 1900s, while three digits are taken as they stand. An impossible date stops before
  // the time, so "31 Apr" leaves "10:00:00 GMT"; an impossible time has already been consumed and
  // leaves just the zone.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37", "GMT"},
      {"  06 Nov 1994 08:49:37 +0100 \r\n", "1994-11-06 08:49:37", "+0100"},
      {"sun, 06 nov 94 08:49:37 GMT", "1994-11-06 08:49:37", "GMT"},
      {"Sun, 06 Nov 05 08:49:37 GMT", "2005-11-06 08:49:37", "GMT"},
      {"06 Nov 79 00:00:00", "2079-11-06 00:00:00", ""},
      {"06 Nov 80 00:00:00", "1980-11-06 00:00:00", ""},
      {"06 Nov 100 00:00:00", "0100-11-06 00:00:00", ""},
      {"06 Nov 1994", "1994-11-06 00:00:00", ""},
      {"06  Nov   1994   8:5 GMT", "1994-11-06 08:05:00", "GMT"},
      {"06 Nov 1994 08:49 GMT", "1994-11-06 08:49:00", "GMT"},
      {"06 Nov 1994 x:y:z GMT", "1994-11-06 00:00:00", "GMT"},
      {"xx Nov 1994 10:00:00", "1994-11-01 10:00:00", ""},  // a day that is no number is 1
      {"06 Nov xx 10:00:00", "1900-11-06 10:00:00", ""},    // a year that is no number is 1900
      {"29 Feb 2000 23:59:59", "2000-02-29 23:59:59", ""},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "", ""},
      {"Sun Nov  6 08:49:37 1994", "", "1994"},
      {"31 Apr 2000 10:00:00 GMT", "", "10:00:00 GMT"},
      {"06 Nov 1994 24:00:00 GMT", "", "GMT"},
      {"06 Nov 1994 10:60:00 GMT", "", "GMT"},
      {"29 Feb 1900", "", ""},
      {"", "", ""},
      {" \t ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string s = c.text;
    const TDateTime value = ParseInternetDate(s);
    // 0 is also midnight of 1899-12-30, so a caller cannot tell a failure from that date by the
    // value.
    if (c.date.empty())
      EXPECT_EQ(value, 0);
    else
      EXPECT_EQ(Show(value), c.date);
    EXPECT_EQ(s, c.left);
  }
}

TEST(IdGlobalTest, ParseZoneOffsetReadsSignedHoursAndMinutes) {
  struct Case {
    std::string text;
    TDateTime offset;
  };
  // The form is a sign, two digits of hours and two of minutes; "+01000" shows that a fifth digit
  // is ignored. Bad input gives 0, the same as UTC. "-0530" is -(5 + 30/60) / 24 of a day.
  const Case cases[] = {
      {"-0530", -5.5 * kHour},
      {"+0900", 9 * kHour},
      {" +0100 ", 1 * kHour},
      {"+01000", 1 * kHour},
      {"-0000", 0},
      {"+2359", (23 + 59.0 / 60) * kHour},
      {"+09", 0},
      {"GMT", 0},
      {"", 0},
      {"+2400", 0},
      {"+0060", 0},
      {"+0a00", 0},
      {"+$100", 0},
      {"+-100", 0},
      {"+ 100", 0},
      {"0100+", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Most of these fractions of a day have no exact binary form; the tolerance is under a tenth
    // of a microsecond.
    EXPECT_NEAR(ParseZoneOffset(c.text), c.offset, 1e-12);
  }
}

TEST(IdGlobalTest, LocalZoneOffsetFollowsTheTimeZone) {
  struct Case {
    const char* tz;
    TDateTime offset;
  };
  // The sign in a POSIX TZ value runs the other way: "JST-9" is nine hours ahead of UTC and
  // "XYZ+3:30" is behind it. None of the rows has a summer time rule, so the result does not
  // depend on the day the test runs.
  const Case cases[] = {
      {"JST-9", 9 * kHour},
      {"UTC0", 0},
      {"XYZ+3:30", -3.5 * kHour},
      {"ABC-5:45", (5 + 45.0 / 60) * kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Built anew for each row, so the former zone is back before the next one is set.
    EnvGuard tz("TZ", c.tz);
    const TDateTime offset = LocalZoneOffset();
    EXPECT_NEAR(offset, c.offset, 1e-12);
    // Whole minutes.
    EXPECT_NEAR(offset * 1440, std::round(offset * 1440), 1e-9);
  }
}

TEST(IdGlobalTest, InternetDateToLocalNineHoursAheadOfUtc) {
  EnvGuard tz("TZ", "JST-9");
  struct Case {
    std::string text, local;
  };
  // The stated zone is taken off and the local one added: 08:49:37 +0100 is 07:49:37 UTC and
  // 16:49:37 here. 20:00 -0500 is 01:00 UTC of the next day, so the date moves on as well. A
  // missing zone counts as UTC.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 17:49:37"},
      {"06 Nov 1994 08:49:37 GMT", "1994-11-06 17:49:37"},
      {"Sun, 06 Nov 1994 08:49:37 +0100", "1994-11-06 16:49:37"},
      {"Sun, 06 Nov 94 08:49:37 GMT", "1994-11-06 17:49:37"},
      {"Sun, 06 Nov 1994 08:49:37 -0530", "1994-11-06 23:19:37"},
      {"Sun, 06 Nov 1994 20:00:00 -0500", "1994-11-07 10:00:00"},
      {"Sun, 06 Nov 1994 08:49:37", "1994-11-06 17:49:37"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1899-12-30 09:00:00"},
      {"", "1899-12-30 09:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(InternetDateToLocal(c.text)), c.local);
  }
  // A failed parse still gets the local offset added, so the result is not 0 unless the local zone
  // is UTC.
  EXPECT_NEAR(InternetDateToLocal(""), LocalZoneOffset(), 1e-12);
}

// `break_text` is inserted as a whole, while `break_chars` is a set of single characters after
// which a line may be cut.
struct WrapCase {
  std::string name, text, break_text, break_chars;
  int width;
  std::string wrapped;
};

TEST_F(CodeSetTest, WrapAtBlanksCutsAfterTheLastBlankBeforeTheWidth) {
  const std::string a49(49, 'a'), b50(50, 'b'), x200(200, 'x');
  // In "aa bb cc dd" with width 6 the blanks stand at 3, 6 and 9; the one at 6 still fits, so the
  // first line is "aa bb ". A word longer than the width is not split: the cut moves to the first
  // blank after it, and with no blank the text stays whole.
  const WrapCase cases[] = {
      {"one blank at 50", a49 + " " + b50, "\r\n ", " \t", 78, a49 + " \r\n " + b50},
      {"no blank", x200, "\r\n ", " \t", 78, x200},
      {"short", "a b c", "\r\n ", " \t", 78, "a b c"},
      {"empty", "", "\r\n ", " \t", 78, ""},
      {"last blank wins", "aa bb cc dd", "|", " ", 6, "aa bb |cc dd"},
      {"every line", "aaa bbb ccc ddd", "|", " ", 4, "aaa |bbb |ccc |ddd"},
      {"tab is a break", "aaa\tbbbbb", "|", " \t", 5, "aaa\t|bbbbb"},
      // Blanks after the cut are stepped over for the next break but stay in the text.
      {"run of blanks", "aaaa  bbbb", "|", " ", 3, "aaaa | bbbb"},
      // No break text when the cut leaves nothing behind.
      {"blank before the end", "aaaa b", "|", " ", 3, "aaaa b"},
      {"quotes hold blanks", "a \"b c d e\" f g", "|", " ", 4, "a |\"b c d e\" |f g"},
      {"unclosed quote", "a \"b c d e f", "|", " ", 4, "a \"b c d e f"},
      {"single quotes do not count", "a 'b c' d", "|", " ", 3, "a |'b |c' d"},
      // A break already in the text ends the line there; no second break text is added.
      {"existing break", "abc\r\n def ghi", "\r\n ", " \t", 78, "abc\r\n def ghi"},
      {"existing break then long", "abc\r\n " + a49 + " " + b50, "\r\n ", " ", 78,
       "abc\r\n " + a49 + " \r\n " + b50},
      {"existing break in quotes", "\"a\r\n b\" cccccc", "\r\n ", " ", 4,
       "\"a\r\n b\" \r\n cccccc"},
      {"break text in any case", "abXyZdef ghi", "xYz", " ", 78, "abXyZdef ghi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrapAtBlanks(c.text, c.break_text, c.break_chars, c.width), c.wrapped);
  }
}

TEST_F(CodeSetTest, WrapAtBlanksNeverSplitsADoubleByteCharacter) {
  // In Shift_JIS the trail byte of 0x83 0x5C is a backslash, here a break character.
  std::string text;
  // Forty bytes, far over the width of 6, with a backslash as every second one.
  for (int i = 0; i < 20; ++i) text += "\x83\\";
  // Must run before Shift_JIS is selected: in a single-byte set those backslashes are break
  // characters and the text gets cut.
  EXPECT_NE(WrapAtBlanks(text, "|", "\\", 6), text);
  UseShiftJis();
  EXPECT_EQ(WrapAtBlanks(text, "|", "\\", 6), text);
  // The backslashes are passed over, and the blank at byte 5 is the first place to cut, although
  // the width is 4.
  EXPECT_EQ(WrapAtBlanks("\x83\\\x83\\ \x83\\\x83\\", "|", " ", 4), "\x83\\\x83\\ |\x83\\\x83\\");
}

TEST(IdGlobalTest, SmallHousekeepingHelpers) {
  EXPECT_EQ(SmallerOf(3, -4), -4);
  EXPECT_EQ(SmallerOf(-4, 3), -4);
  // The extremes rule out comparing by subtraction, which would overflow here.
  EXPECT_EQ(SmallerOf(INT32_MIN, INT32_MAX), INT32_MIN);

  // The reference is already empty when the object's destructor runs.
  struct Held {
    // Points back at the owner, so the destructor can look at it while the object is going away.
    std::unique_ptr<Held>* ref = nullptr;
    // Points outside the object, because the answer is read after the object is gone.
    bool* ref_was_empty = nullptr;
    ~Held() { *ref_was_empty = !*ref; }
  };
  bool ref_was_empty = false;
  std::unique_ptr<Held> ref = std::make_unique<Held>();
  // Both pointers must be set before FreeAndClear, since the destructor follows them unchecked.
  ref->ref = &ref;
  ref->ref_was_empty = &ref_was_empty;
  FreeAndClear(ref);
  EXPECT_FALSE(ref);
  EXPECT_TRUE(ref_was_empty);
  FreeAndClear(ref);  // clearing an empty reference is harmless

  EXPECT_TRUE(InMainThread());
  // Starts as true, so the check below fails if the thread does not store its answer.
  bool other = true;
  // The join makes the thread's write complete before `other` is read.
  std::thread([&] { other = InMainThread(); }).join();
  EXPECT_FALSE(other);
}

}  // namespace
