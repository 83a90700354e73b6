// The address as the relay reads it: trimming and reversal, percent decoding, and the resolution
// of redirect locations.
#include <gtest/gtest.h>

#include "relay/Escapes.h"
#include "relay/RedirectTarget.h"
#include "relay/Tarnwick.h"

namespace {

TEST(NormalizeAddress, TrimsAndReversesUnlessPlain) {
  struct {
    std::string in, out;
  } cases[] = {
      {"http://h/x", "http://h/x"},
      {"HTTP://h/x", "HTTP://h/x"},
      {"Ftp://h/f", "Ftp://h/f"},
      {"lmth.x/h//:ptth", "http://h/x.html"},
      {"txt.f/h//:ptf", "ftp://h/f.txt"},
      {"ftp:x", "x:ptf"},
      {"https://h/x", "https://h/x"},
      {"HttpS://h/x", "HttpS://h/x"},
      {"x/h//:sptth", "https://h/x"},
      {"https:/h/x", "x/h/:sptth"},  // not a plain address without both slashes
      {" \t\r\nhttp://h/a b\r\n ", "http://h/a b"},
      {"   ", ""},
      {std::string("\x01\x02http://h/\x7f", 12), "http://h/\x7f"},
      {"\x80\x81", "\x81\x80"},  // bytes from 0x80 up are never trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAddress(c.in), c.out) << c.in;
}

TEST(PercentDecode, SinglePassWithOddEscapes) {
  struct {
    std::string in, out;
  } cases[] = {
      {"ftp://h/a%20b.txt", "ftp://h/a b.txt"},
      {"ftp://h/x%2Fy/", "ftp://h/x/y/"},
      {"%2541", "%41"},               // a produced byte is not decoded again
      {"a%4", std::string("a\x04")},  // one digit at the very end
      {"a%", std::string("a\0", 2)},
      {"a%zzb", std::string("a\0b", 3)},  // swallows up to two bytes
      {"a%4gb", std::string("a\0b", 3)},
      {"%ff%FF", "\xff\xff"},
      {"%0D%0A", "\r\n"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    percent_decode(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(ResolveRedirect, FollowsRfc3986) {
  struct {
    const char* base;
    const char* location;
    const char* result;
  } cases[] = {
      {"http://h:8080/a/b.html", "/new", "http://h:8080/new"},
      {"http://h/a/b.html", "c.html", "http://h/a/c.html"},
      {"http://h/a/b.html", "HTTP://h2/x", "HTTP://h2/x"},
      {"http://h/a/b.html", "https://h2/x", "https://h2/x"},
      {"http://h:81/a/b.html", "//h2/x", "http://h2/x"},
      {"http://h/a/b/c", "../d", "http://h/a/d"},
      {"http://h/a/b/c", "./d/./e/../f", "http://h/a/b/d/f"},
      {"http://h/a/b/c", "../../../../g", "http://h/g"},
      {"http://h/a/b?q=1", "?r=2", "http://h/a/b?r=2"},
      {"http://h/a/b?q=1", "", "http://h/a/b?q=1"},
      {"http://h", "x", "http://h/x"},
      {"http://h/a/b", "c?d=/e#f", "http://h/a/c?d=/e#f"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveRedirect(c.base, c.location), c.result) << c.base << " + " << c.location;
}

}  // namespace
