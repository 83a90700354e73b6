/*
 * Checks integer parsing, trimming, formatting and ASCII case changes on text. The 32-bit tables
 * send each input through both the raising call and the one with a default, so the two must agree
 * on what is valid. Several inputs hold NUL, control or high bytes, which ties the functions to
 * the string's length and exact byte ranges.
 */
#include "rtl/SysUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "rtl/Exception.h"

namespace {

using namespace std::string_literals;

struct IntCase {
  std::string text;
  int32_t value;
};

TEST(SysUtilsTest, StrToIntAcceptsDecimalAndDollarHex) {
  const IntCase cases[] = {
      {"0", 0},
      {"123", 123},
      {"-45", -45},
      {"+7", 7},
      {"007", 7},
      {" 12", 12},  // leading blanks are skipped
      {"$FF", 255},
      {"$ff", 255},
      {"-$10", -16},
      {"0x1A", 26},
      {"2147483647", std::numeric_limits<int32_t>::max()},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"$7FFFFFFF", std::numeric_limits<int32_t>::max()},
      {"$FFFFFFFF", -1},  // hexadecimal is a 32-bit pattern
      {"$80000000", std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToInt(c.text), c.value);
    // No case expects 99, so a fallback to the default cannot pass for a parsed value.
    EXPECT_EQ(StrToIntDef(c.text, 99), c.value);
  }
}

TEST(SysUtilsTest, StrToIntRejectsWhatIsNotA32BitInteger) {
  // Trailing blanks are refused although leading ones are skipped. "4294967296" is 2^32, which
  // would turn into 0 if it were merely cut to 32 bits. The last literal is split in two because
  // "\012" would be read as a single octal escape.
  const std::string cases[] = {
      "",
      " ",
      "-",
      "+",
      "$",
      "0x",
      "12 ",
      "12\t",
      "1a",
      "1.5",
      "$1G",
      "2147483648",
      "-2147483649",
      "$100000000",
      "1 2",
      "--1",
      "4294967296",
      "99999999999",
      "12\0"s,
      "\0"
      "12"s,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW(StrToInt(text), EConvertError);
    EXPECT_EQ(StrToIntDef(text, -77), -77);
  }
}

TEST(SysUtilsTest, SixtyFourBitConversionsKeepTheirLimits) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(StrToInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // This is 2^32, a value the 32-bit conversion rejects.
  EXPECT_EQ(StrToInt64("4294967296"), 4294967296LL);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
  EXPECT_EQ(StrToInt64Def("12 ", 5), 5);
  int64_t v = 1;
  EXPECT_FALSE(TryStrToInt64("x", v));
  EXPECT_EQ(v, 1);  // unchanged on failure
  EXPECT_TRUE(TryStrToInt64("$10", v));
  EXPECT_EQ(v, 16);
  EXPECT_EQ(IntToStr(-9), "-9");
}

TEST(SysUtilsTest, TrimRemovesControlBytesAndBlanksAtTheEndsOnly) {
  const std::string all_low = "\0\x01\t\n\r\x1f "s;
  // The NUL and the blanks inside stand between bytes that are kept, so trimming must stop before
  // reaching them.
  const std::string inner = "a \0\x7f\xa0\xff b"s;  // 0x7F and above are kept
  const std::string text = all_low + inner + all_low;
  EXPECT_EQ(Trim(text), inner);
  EXPECT_EQ(TrimLeft(text), inner + all_low);
  EXPECT_EQ(TrimRight(text), all_low + inner);
  EXPECT_EQ(Trim(all_low), "");
  // '!' is 0x21, the first byte above the blank, so it marks the upper edge of what is trimmed.
  EXPECT_EQ(Trim("!x!"), "!x!");
}

TEST(SysUtilsTest, FormatFillsTextAndNumberArguments) {
  EXPECT_EQ(Format("Socket Error # %d\r\n%s", 10061, "Connection refused."),
            "Socket Error # 10061\r\nConnection refused.");
  // Five billion does not fit in 32 bits, so %d must print the argument at its full width.
  EXPECT_EQ(Format("%d/%d", -5, int64_t{5000000000}), "-5/5000000000");
  EXPECT_EQ(Format("100%% of %s", std::string("a\0b", 3)), "100% of a\0b"s);
  EXPECT_EQ(Format("Resolving hostname %s.", std::string()), "Resolving hostname .");
  EXPECT_EQ(Format("Connected."), "Connected.");
  EXPECT_EQ(Format("[%s][%s]", "only"), "[only][]");  // a missing argument formats as nothing
  EXPECT_EQ(Format("%s", "%d"), "%d");                // arguments are not formatted again
  // A percent sign with nothing after it is kept as text.
  EXPECT_EQ(Format("end %"), "end %");
}

TEST(SysUtilsTest, CaseChangesTouchAsciiLettersOnly) {
  // '[', '`', '{' and '@' sit right beside the letter ranges and catch a bound that is off by one.
  // The bytes 0xE9 and 0xC9 are a lower and upper case pair in Latin-1, yet both must stay
  // unchanged.
  EXPECT_EQ(UpperCaseAscii("aZ[`{\xe9"), "AZ[`{\xe9");
  EXPECT_EQ(LowerCaseAscii("Az@[\xc9"), "az@[\xc9");
}

}  // namespace
