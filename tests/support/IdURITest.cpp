/*
 * Checks how an address is cut into protocol, host, port, path, document and bookmark. One table,
 * kCases, is run through the free SplitURI, the static TIdURI::SplitURI and TIdURI objects, both
 * new and reused, so all of them must agree. Further tests cover the first cut alone and the
 * turning of backslashes into slashes. What counts as a backslash or slash depends on the selected
 * character set, which DoubleByteURITest selects and resets around each test.
 */
#include "support/IdURI.h"

#include <gtest/gtest.h>

#include <string>

#include "support/IdGlobal.h"

namespace {

// The order here is not SplitURI's argument order, which has the port after the document. All
// members are strings, so a swap would still compile.
struct Pieces {
  std::string protocol, host, port, path, document, bookmark;
  bool operator==(const Pieces&) const = default;
};

// googletest finds this by its name and argument type and uses it to print both sides of a failed
// comparison.
void PrintTo(const Pieces& p, std::ostream* os) {
  *os << "{" << p.protocol << " | " << p.host << " | " << p.port << " | " << p.path << " | "
      << p.document << " | " << p.bookmark << "}";
}

struct UriCase {
  std::string uri;
  Pieces pieces;
};

// The last slash parts path from document, even inside a query: "/a/b?x=1/2" gives "/a/b?x=1/" and
// "2". The bookmark is looked for in the document alone, from its first "#", so "/a#b/c" has none.
// The port starts at the first colon after the host, which is why "u:p@h:1" gives "u" and "p@h:1".
// A bracket that is not closed gets no special treatment and is cut at its first colon.
const UriCase kCases[] = {
    {"http://h:8080/x/y.html#top", {"http", "h", "8080", "/x/", "y.html", "top"}},
    {"http://h", {"http", "h", "", "/", "", ""}},
    {"http://h/", {"http", "h", "", "/", "", ""}},
    {"ftp://h/c/", {"ftp", "h", "", "/c/", "", ""}},
    {"http://h/a/b?x=1/2", {"http", "h", "", "/a/b?x=1/", "2", ""}},
    {"http://h:80:81/", {"http", "h", "80:81", "/", "", ""}},
    {"/a/b", {"", "", "", "/a/", "b", ""}},
    {"a\\b\\c.txt", {"", "", "", "/a/b/", "c.txt", ""}},
    {"http://h/a#b/c", {"http", "h", "", "/a#b/", "c", ""}},
    {"", {"", "", "", "/", "", ""}},
    {"HTTP://Host/Index.HTML", {"HTTP", "Host", "", "/", "Index.HTML", ""}},
    {"http://h:/d#a#b", {"http", "h", "", "/", "d", "a#b"}},
    {"http://h/d?q=a:b", {"http", "h", "", "/", "d?q=a:b", ""}},
    {"http:\\\\h\\p\\d", {"http", "h", "", "/p/", "d", ""}},
    {"http://u:p@h:1/x", {"http", "u", "p@h:1", "/", "x", ""}},
    {"://h/d", {"", "h", "", "/", "d", ""}},
    {"d#", {"", "", "", "/", "d", ""}},
    {"x://a://b/c", {"x", "a", "", "/b/", "c", ""}},
    // An IPv6 address in brackets: the host is the address, its colons are not the port's.
    {"http://[::1]:8080/x", {"http", "::1", "8080", "/", "x", ""}},
    {"https://[2001:db8::1]/", {"https", "2001:db8::1", "", "/", "", ""}},
    {"ftp://[::1]/f", {"ftp", "::1", "", "/", "f", ""}},
    {"http://[::1]:/d", {"http", "::1", "", "/", "d", ""}},
    {"http://[fe80::1%25eth0]/", {"http", "fe80::1%25eth0", "", "/", "", ""}},
    {"http://[::1/x", {"http", "[", ":1", "/", "x", ""}},
};

// The counterpart of SplitURI, which takes the brackets off; names and IPv4 addresses pass
// unchanged.
TEST(IdURITest, BracketedHostWritesIPv6AddressesInBrackets) {
  EXPECT_EQ(BracketedHost("::1"), "[::1]");
  EXPECT_EQ(BracketedHost("2001:db8::1"), "[2001:db8::1]");
  EXPECT_EQ(BracketedHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(BracketedHost("example.org"), "example.org");
}

TEST(IdURITest, SplitURICutsAnAddressIntoSixPieces) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    Pieces p{"old", "old", "old", "old", "old", "old"};  // every piece is a result
    SplitURI(c.uri, p.protocol, p.host, p.path, p.document, p.port, p.bookmark);
    EXPECT_EQ(p, c.pieces);
    Pieces q;
    TIdURI::SplitURI(c.uri, q.protocol, q.host, q.path, q.document, q.port, q.bookmark);
    EXPECT_EQ(q, c.pieces);
  }
}

TEST(IdURITest, TIdURIStoresTheNormalisedAddressAndItsPieces) {
  // Lives through all the rows, so a piece that one address fills and the next lacks would show
  // up.
  TIdURI reused;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    // The constructor does not split an empty address, so its path stays empty, while the table
    // expects the "/" that SplitURI gives.
    if (c.uri.empty()) continue;
    TIdURI uri(c.uri);
    EXPECT_EQ(Pieces({uri.Protocol, uri.Host, uri.Port, uri.Path, uri.Document, uri.Bookmark}),
              c.pieces);
    std::string normalised = c.uri;
    NormalizeSlashes(normalised);
    EXPECT_EQ(uri.URI, normalised);
    // Setting a new address on a used object leaves nothing of the old one behind.
    reused.SetURI(c.uri);
    EXPECT_EQ(Pieces({reused.Protocol, reused.Host, reused.Port, reused.Path, reused.Document,
                      reused.Bookmark}),
              c.pieces);
  }
  EXPECT_EQ(TIdURI("a\\b").URI, "a/b");
}

TEST(IdURITest, AnEmptyAddressPerformsNoSplit) {
  TIdURI uri("");
  EXPECT_EQ(Pieces({uri.Protocol, uri.Host, uri.Port, uri.Path, uri.Document, uri.Bookmark}),
            Pieces());
  EXPECT_EQ(uri.URI, "");
  TIdURI plain;
  EXPECT_EQ(plain.Path, "");
}

class DoubleByteURITest : public testing::Test {
 protected:
  void SetUp() override { SelectCodeSet("SHIFT_JIS"); }
  void TearDown() override { SelectCodeSet(""); }
};

TEST_F(DoubleByteURITest, TrailBytesThatLookLikeBackslashesStay) {
  // 0x83 0x5C is one character whose second byte is a backslash.
  std::string s = "\x83\\\\x\\\x83\x83\\";
  NormalizeSlashes(s);
  EXPECT_EQ(s, "\x83\\/x/\x83\x83/");

  std::string protocol, host, path, document, port, bookmark;
  // The one lone backslash, after the first double-byte character, becomes the last slash and so
  // ends the path.
  SplitURI("http://h/\x83\\\\\x83\\.txt", protocol, host, path, document, port, bookmark);
  EXPECT_EQ(path, "/\x83\\/");
  EXPECT_EQ(document, "\x83\\.txt");
}

// The first cut alone, as it stands: nothing after the authority leaves no rest, and nothing is
// normalised.
TEST(IdURITest, SplitAuthorityCutsAtTheSchemeAndTheFirstSlash) {
  struct Case {
    std::string uri;
    std::string protocol, host, port, rest;
  } cases[] = {
      {"ftp://h:2121", "ftp", "h", "2121", ""},
      {"ftp://h:2121/", "ftp", "h", "2121", ""},
      {"ftp://h/a/b", "ftp", "h", "", "a/b"},
      {"ftp://h//", "ftp", "h", "", "/"},
      {"ftp://[::1]:21/x", "ftp", "::1", "21", "x"},
      {"ftp://h\\x/y#z", "ftp", "h\\x", "", "y#z"},
      {"h/a", "", "", "", "h/a"},
  };
  for (const Case& c : cases) {
    const TURIAuthority split = SplitAuthority(c.uri, PlainTextPos);
    EXPECT_EQ(split.protocol, c.protocol) << c.uri;
    EXPECT_EQ(split.authority.host, c.host) << c.uri;
    EXPECT_EQ(split.authority.port, c.port) << c.uri;
    EXPECT_EQ(split.rest, c.rest) << c.uri;
  }
}

// Where a lead byte stands before a "/", the character set's search takes the two as one
// character and the byte search does not: each caller gets the cut its rule makes.
TEST_F(DoubleByteURITest, SplitAuthorityCutsByTheSearchItIsGiven) {
  // The byte search cuts at the slash right after 0x83. The character set's search reads 0x83 0x2F
  // as one character and goes on to the next slash.
  const std::string uri = "ftp://h\x83/x/y";
  EXPECT_EQ(SplitAuthority(uri, PlainTextPos).authority.host, "h\x83");
  EXPECT_EQ(SplitAuthority(uri, PlainTextPos).rest, "x/y");
  EXPECT_EQ(SplitAuthority(uri, TextPos).authority.host, "h\x83/x");
  EXPECT_EQ(SplitAuthority(uri, TextPos).rest, "y");
}

// The same bytes that keep a trail byte in Shift_JIS lose it here, since 0x83 leads nothing in a
// single-byte set.
TEST(IdURITest, NormalizeSlashesInASingleByteSetTurnsEveryBackslash) {
  std::string s = "\x83\\\\x\\";
  NormalizeSlashes(s);
  EXPECT_EQ(s, "\x83//x/");
}

}  // namespace
