// The file name of a relayed file: from the address or the origin's header, made safe.
#include <gtest/gtest.h>

#include "relay/FileName.h"

namespace {

// The query is cut off before the last slash is looked for, otherwise b.zip?x=/y#z would give y.
// Valid percent escapes are decoded and malformed ones such as %zz or a trailing %4 stay literal.
// A path that ends in a slash, or no path, gives an empty name.
TEST(FileName, LastSegmentOfTheAddress) {
  struct Case {
    std::string address, name;
  } cases[] = {
      {"http://h/a/b.zip", "b.zip"}, {"http://h/a/b.zip?x=/y#z", "b.zip"},
      {"http://h/a%20b", "a b"},     {"http://h/a%zzb%4", "a%zzb%4"},
      {"http://h/dir/", ""},         {"http://h", ""},
      {"/pub/f.bin", "f.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameFromAddress(c.address), c.name) << c.address;
}

// A UTF-8 filename* wins over the plain filename, but one in another charset is passed over for
// it. Parameter names match in any case.
TEST(FileName, NameFromTheOriginsHeader) {
  struct Case {
    std::string value, name;
  } cases[] = {
      {"attachment; filename=\"a b.txt\"", "a b.txt"},
      {"attachment; filename=plain.txt; size=3", "plain.txt"},
      {"attachment;filename*=UTF-8''%C3%A9t%C3%A9.txt;filename=\"ete.txt\"",
       "\xC3\xA9t\xC3\xA9.txt"},
      {"attachment; filename*=iso-8859-1''x%E9.txt; filename=\"x.txt\"", "x.txt"},
      {"attachment", ""},
      {"inline; FILENAME=\"Up.TXT\"", "Up.TXT"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameFromDisposition(c.value), c.name) << c.value;
}

// In the quoted form a whole UTF-8 character becomes one underscore, so three bytes give one,
// while two invalid bytes give two. The extended form is added only for valid non-ASCII names.
TEST(FileName, DispositionIsSafeAndAsciiWithAnExtendedForm) {
  struct Case {
    std::string name, value;
  } cases[] = {
      {"a.txt", "inline; filename=\"a.txt\""},
      {"a\"b\\c/d\x01\x7f.txt", "inline; filename=\"a_b_c_d__.txt\""},
      {"\xE6\x97\xA5 x.txt", "inline; filename=\"_ x.txt\"; filename*=UTF-8''%E6%97%A5%20x.txt"},
      // Bytes that are not UTF-8 cannot be named in the extended form.
      {"\x93\xFA.txt", "inline; filename=\"__.txt\""},
      {"", ""},
      {"..", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DispositionFor(c.name), c.value) << c.name;
}

}  // namespace
