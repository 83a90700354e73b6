// The Windows side of the support seam: the code set is the process's ANSI code page (the test
// runs with the one Wine gives a Japanese locale, 932), whatever locale name the caller passes,
// and the local time offset comes in whole minutes.
#include <gtest/gtest.h>

#include "support/IdGlobal.h"
#include "support/IdSystem.h"

namespace {

TEST(WindowsSystem, TheCodeSetIsTheAnsiCodePage) {
  EXPECT_EQ(IdSystem::CodeSetOfLocale("C"), "CP932");
  SelectCodeSetFromLocale("C.UTF-8");
  EXPECT_TRUE(IsLeadByte(0x81));
  EXPECT_EQ(TextPos, MultiByteTextPos);
  // "\x83\x5c" is one character whose trail byte is a backslash.
  EXPECT_EQ(TextPos("\\", "\x83\x5c\\"), 3);
  SelectCodeSet("");
  EXPECT_EQ(TextPos, PlainTextPos);
}

TEST(WindowsSystem, TheLocalOffsetIsWholeMinutesWithinADay) {
  const std::optional<long> minutes = IdSystem::LocalMinutesFromUtc();
  ASSERT_TRUE(minutes.has_value());
  EXPECT_LE(*minutes, 14 * 60);
  EXPECT_GE(*minutes, -12 * 60);
  EXPECT_NEAR(LocalZoneOffset() * 1440, static_cast<double>(*minutes), 1e-9);
}

}  // namespace
