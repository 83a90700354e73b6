// The streamed listing's line ends: whatever way the bytes are cut into writes, the output is
// what splitting the whole text into lines and ending each with CR LF gives.
#include <gtest/gtest.h>

#include <string>

#include "relay/LineEndStream.h"
#include "rtl/Classes.h"

namespace {

std::string Whole(const std::string& text) {
  TStringList lines;
  lines.SetText(text);
  return lines.Text();
}

std::string Streamed(const std::string& text, size_t cut_a, size_t cut_b) {
  TStringStream out;
  TLineEndStream stream(out);
  stream.WriteBuffer(text.data(), static_cast<int64_t>(cut_a));
  stream.WriteBuffer(text.data() + cut_a, static_cast<int64_t>(cut_b - cut_a));
  stream.WriteBuffer(text.data() + cut_b, static_cast<int64_t>(text.size() - cut_b));
  stream.Finish();
  return out.DataString();
}

TEST(LineEndStream, EveryCutGivesTheLinesOfTheWholeText) {
  const std::string texts[] = {
      "",
      "a",
      "a\r\nb\r\n",
      "a\nb",
      "a\rb\r",
      "\r\n\r\n\n\r",
      "one\r\r\ntwo\n\nthree",
      std::string("before\0after\r\n", 14),
      std::string("x\r\0y", 4),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string expected = Whole(text);
    for (size_t a = 0; a <= text.size(); ++a)
      for (size_t b = a; b <= text.size(); ++b) ASSERT_EQ(Streamed(text, a, b), expected);
  }
}

TEST(LineEndStream, CountsWhatItTookIn) {
  TStringStream out;
  TLineEndStream stream(out);
  stream.WriteText("ab\ncd");
  EXPECT_EQ(stream.Position(), 5);
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(out.DataString(), "ab\r\ncd");
  stream.Finish();
  stream.Finish();
  EXPECT_EQ(out.DataString(), "ab\r\ncd\r\n");
}

}  // namespace
