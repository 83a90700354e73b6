/*
 * Checks the memory stream and the string list by comparing bytes, sizes and positions after short
 * sequences of calls. The stream tests write text at a moving position and read it back, partly
 * through a helper that rewinds first. The list tests feed text in and compare the resulting
 * lines, or join them again. Each test builds its own objects, so no content carries over, but the
 * memory check reads the whole process's usage from Linux's /proc.
 */
#include "rtl/Classes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "rtl/Exception.h"

namespace {

using namespace std::string_literals;

// The second field of statm counts resident pages, hence the multiplication by the page size. If
// the file cannot be opened, both values stay 0 and so does the result.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Works from any position and leaves the stream at its end. The '?' filler makes bytes that the
// read did not fill show up in a comparison.
std::string ReadAll(TMemoryStream& stream) {
  std::string out(static_cast<size_t>(stream.Size()), '?');
  stream.SetPosition(0);
  stream.ReadBuffer(out.data(), stream.Size());
  return out;
}

TEST(MemoryStreamTest, SettingAHugeSizeCommitsNoMemory) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  TMemoryStream stream;
  const int64_t before = ResidentBytes();
  stream.SetSize(kGiB);
  stream.WriteText("abc");
  // Reading near the end yields zeros without committing everything before it.
  stream.SetPosition(kGiB - 4);
  // Filled with ones so that the zeros checked below must come from the read. Only 4 of the 8
  // bytes asked for lie before the end.
  char tail[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(stream.Read(tail, 8), 4);
  EXPECT_EQ(std::string(tail, 4), "\0\0\0\0"s);
  EXPECT_EQ(stream.Size(), kGiB);
  EXPECT_EQ(stream.Position(), kGiB);
  EXPECT_EQ(std::string(stream.MemoryPrefix(3), 3), "abc");
  // The bound is 64 MiB, a sixteenth of the size set, which leaves room for unrelated allocations.
  EXPECT_LT(ResidentBytes() - before, 64 << 20);
}

TEST(MemoryStreamTest, WritesLandAtThePositionAndGrowTheSize) {
  TMemoryStream stream;
  stream.WriteText("hello world");
  stream.SetPosition(6);
  // Overwrites the five bytes from offset 6 and adds one more, so size and position both become 6
  // + 6 = 12.
  stream.WriteText("WORLD!");
  EXPECT_EQ(stream.Size(), 12);
  EXPECT_EQ(stream.Position(), 12);
  stream.SetPosition(14);  // beyond the end: the gap reads as zeros
  stream.WriteText("x");
  EXPECT_EQ(ReadAll(stream), "hello WORLD!\0\0x"s);
}

TEST(MemoryStreamTest, RewoundWritesLeaveStaleBytesBeyondThePosition) {
  // The staging pattern: write, relay 0..position, rewind, write a shorter block.
  TMemoryStream stream;
  stream.WriteText("0123456789");
  stream.SetPosition(0);
  stream.WriteText("abc");
  EXPECT_EQ(stream.Position(), 3);
  // Only the position tells how much is fresh: sending Size() bytes here would also send the stale
  // "3456789".
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(std::string(stream.Memory(), 10), "abc3456789");
}

TEST(MemoryStreamTest, ShrinkingDropsBytesAndGrowingAgainReadsZeros) {
  TMemoryStream stream;
  stream.WriteText("abcdef");
  stream.SetSize(2);
  EXPECT_EQ(stream.Position(), 2);  // the position never stays past the end
  stream.SetSize(5);
  // Zeros at offsets 2 to 4 show that the old "cde" does not reappear when the size grows back
  // over it.
  EXPECT_EQ(ReadAll(stream), "ab\0\0\0"s);
  stream.SetSize(-3);
  EXPECT_EQ(stream.Size(), 0);
}

TEST(MemoryStreamTest, ReadsStopAtTheEndAndShortReadsRaise) {
  TMemoryStream stream;
  stream.WriteText("xyz");
  stream.SetPosition(1);
  char buffer[8] = {};
  EXPECT_EQ(stream.Read(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "yz");
  EXPECT_EQ(stream.Read(buffer, 8), 0);
  stream.SetPosition(-5);
  EXPECT_EQ(stream.Position(), 0);
  // Three bytes remain from position 0, so a request for four cannot be met in full.
  EXPECT_THROW(stream.ReadBuffer(buffer, 4), EInOutError);
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

TEST(MemoryStreamTest, StringStreamReturnsItsBytesIncludingNul) {
  TStringStream stream;
  stream.WriteText("a\0b"s);
  // The s suffix keeps the literal's full length; a plain literal would end at the NUL.
  EXPECT_EQ(stream.DataString(), "a\0b"s);
}

struct SplitCase {
  std::string text;
  std::vector<std::string> lines;
};

TEST(StringListTest, SetTextSplitsAtCrLfLfAndLoneCr) {
  // A final line break adds no empty line. In "a\r\r\nb" the lone CR is one break and the CR LF
  // another, which leaves one empty line between.
  const SplitCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\0b\nc"s, {"a"}},  // a NUL byte ends the text
      {"\0abc"s, {}},
      {" x \t\n\xff\x80", {" x \t", "\xff\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    TStringList list;
    // The earlier entry must vanish in each case, even when the new text is empty.
    list.Add("old");
    list.SetText(c.text);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.lines);
  }
}

TEST(StringListTest, TextEndsEveryLineWithCrLf) {
  TStringList list;
  EXPECT_EQ(list.Text(), "");
  list.Add("a");
  list.Add("");
  list.Add("b");
  EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
  TStringList copy;
  copy.SetText(list.Text());
  EXPECT_EQ(copy.Text(), list.Text());
}

TEST(StringListTest, EditingKeepsOrderAndChecksIndexes) {
  TStringList list;
  list.Add("b");
  list.Insert(0, "a");
  // Index 2 equals the count at this point, so inserting there appends.
  list.Insert(2, "c");
  list.Put(1, "B");
  EXPECT_EQ(list.Text(), "a\r\nB\r\nc\r\n");
  EXPECT_EQ(list.IndexOf("c"), 2);
  EXPECT_EQ(list.IndexOf("b"), -1);  // exact comparison
  list.Delete(0);
  EXPECT_EQ(list.Get(0), "B");
  EXPECT_THROW(list.Delete(5), std::out_of_range);
  EXPECT_THROW(list.Insert(-1, "x"), std::out_of_range);
  TStringList other;
  other.Add("z");
  list.AddStrings(other);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list[2], "z");
}

}  // namespace
