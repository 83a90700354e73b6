// The byte buffer behind the input queue: appending, removing leading bytes, stream use.
#include "transport/IdBuffer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/IdException.h"

namespace {

std::string Held(const TIdBuffer& b) {
  return std::string(b.Memory(), static_cast<size_t>(b.Size()));
}

TEST(IdBuffer, RemoveLeadingKeepsTheRestInOrder) {
  TIdBuffer b;
  std::string expected;
  // Many small appends and removals, as a queue of short lines sees them.
  for (int i = 0; i < 5000; ++i) {
    std::string piece = "line" + std::to_string(i) + "\n";
    b.Append(piece.data(), static_cast<int64_t>(piece.size()));
    expected += piece;
    if (i % 3 == 2) {
      b.RemoveLeading(7);
      expected.erase(0, 7);
    }
  }
  EXPECT_EQ(Held(b), expected);

  EXPECT_THROW(b.RemoveLeading(b.Size() + 1), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(Held(b), expected);  // a refused removal changes nothing

  b.RemoveLeading(b.Size());
  EXPECT_EQ(b.Size(), 0);
  EXPECT_TRUE(b.Empty());
  b.Append("ab", 2);
  EXPECT_EQ(Held(b), "ab");
}

TEST(IdBuffer, WorksAsAStream) {
  TIdBuffer b;
  EXPECT_EQ(b.Write("hello world", 11), 11);
  EXPECT_EQ(b.Position(), 11);
  b.SetPosition(6);
  b.Write("there", 5);
  EXPECT_EQ(Held(b), "hello there");
  b.SetPosition(0);
  char out[5];
  EXPECT_EQ(b.Read(out, 5), 5);
  EXPECT_EQ(std::string(out, 5), "hello");
  b.RemoveLeading(6);
  EXPECT_EQ(Held(b), "there");
  b.SetSize(3);
  EXPECT_EQ(Held(b), "the");
  EXPECT_EQ(b.Position(), 0);
  b.SetSize(32768);
  EXPECT_EQ(b.Size(), 32768);
  EXPECT_EQ(std::string(b.Memory(), 3), "the");
}

}  // namespace
