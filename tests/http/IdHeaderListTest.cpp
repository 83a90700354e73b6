// Header lines: lookup, continuation joining, removal and wrapping; the header record's request
// lines and response parsing; Base64 of credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/IdBase64.h"
#include "http/IdHeaderInfo.h"
#include "http/IdHeaderList.h"
#include "rtl/Exception.h"
#include "support/IdGlobal.h"

namespace {

TIdHeaderList ListOf(const std::vector<std::string>& lines) {
  TIdHeaderList list;
  for (const std::string& line : lines) list.Add(line);
  return list;
}

std::vector<std::string> LinesOf(const TStringList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

struct ValueCase {
  std::vector<std::string> lines;
  std::string name;
  std::string value;
};

TEST(HeaderList, ValuesAreFoundIgnoringCaseAndJoinContinuations) {
  const ValueCase cases[] = {
      {{"Content-Type: text/html"}, "content-type", "text/html"},
      {{"Content-Type: text/html"}, "CONTENT-TYPE", "text/html"},
      {{"Content-Type:text/html"}, "Content-Type", "text/html"},
      {{"X:   a  "}, "X", "a  "},                  // leading blanks go, trailing ones stay
      {{"Content-Type : x"}, "Content-Type", ""},  // the name ends in the blank
      {{"Content-Type : x"}, "Content-Type ", "x"},
      {{"Subject: one", " two", "\tthree"}, "Subject", "one two three"},
      {{"X: a ", "   b"}, "X", "a b"},
      {{"X: a", "", " b"}, "X", "a"},  // an empty line ends the run
      {{"X:", " b"}, "X", "b"},
      {{"X: 1", "X: 2"}, "x", "1"},
      {{"A: 1", " cont", "B: 2"}, "B", "2"},
      {{"A: 1"}, "Missing", ""},
      {{}, "A", ""},
  };
  for (const ValueCase& c : cases) {
    const TIdHeaderList list = ListOf(c.lines);
    EXPECT_EQ(list.HeaderValue(c.name), c.value) << "name \"" << c.name << "\"";
  }
  EXPECT_EQ(ListOf({"A: 1"}).HeaderValueAt(-1), "");
  EXPECT_EQ(ListOf({"A: 1", "B: 2"}).FindHeader("b"), 1);
}

struct SetCase {
  std::vector<std::string> lines;
  std::string name;
  std::string value;
  std::vector<std::string> after;
};

TEST(HeaderList, SetHeaderValueReplacesOrRemovesTheFirstEntryWithItsContinuations) {
  const SetCase cases[] = {
      {{"X: a", " more", "Y: b"}, "X", "", {"Y: b"}},
      {{"X: a", "Y: b"}, "Z", "", {"X: a", "Y: b"}},
      {{"X: 1", "Y: b", "x: 2"}, "X", "", {"Y: b", "x: 2"}},
      {{"A: 1", "X: old", " cont", "B: 2"}, "x", "new", {"A: 1", "x: new", "B: 2"}},
      {{"A: 1"}, "New", "v", {"A: 1", "New: v"}},
  };
  for (const SetCase& c : cases) {
    TIdHeaderList list = ListOf(c.lines);
    list.SetHeaderValue(c.name, c.value);
    EXPECT_EQ(LinesOf(list), c.after) << c.name << "=" << c.value;
  }
}

TEST(HeaderList, LongValuesAreWrappedIntoContinuationLinesThatReadBackWhole) {
  std::string value;
  for (int i = 0; i < 30; ++i) value += (i ? " word" : "word") + std::to_string(i);
  TIdHeaderList list = ListOf({"A: 1", "B: 2"});
  list.SetHeaderValue("A", value);
  ASSERT_GE(list.Count(), 4);
  EXPECT_EQ(list[list.Count() - 1], "B: 2");
  for (int i = 0; i + 1 < list.Count(); ++i) {
    EXPECT_LE(list[i].size(), 80u) << list[i];
    EXPECT_NE(list[i].back(), ' ') << "trailing blank kept in line " << i;
    if (i > 0) {
      EXPECT_EQ(list[i][0], ' ');
    }
  }
  EXPECT_EQ(list.HeaderValue("A"), value);
  EXPECT_EQ(list.HeaderValue("B"), "2");
}

TEST(HeaderRecord, RequestLinesComeInTheirOrderAndOnlyWhenSet) {
  TIdHeaderInfo fresh;
  TIdHeaderList lines;
  fresh.BuildRequestLines(lines);
  EXPECT_EQ(LinesOf(lines),
            (std::vector<std::string>{"Accept: text/html, */*",
                                      "User-Agent: Mozilla/3.0 (compatible; Tarnwick Library)"}));

  TIdHeaderInfo all;
  all.AcceptCharSet = "utf-8";
  all.AcceptEncoding = "identity";
  all.AcceptLanguage = "ja";
  all.From = "me@example.test";
  all.Referer = "http://r/";
  all.Connection = "keep-alive";
  all.ContentVersion = "2";
  all.ContentEncoding = "gzip";
  all.ContentLanguage = "en";
  all.ContentType = "text/plain";
  all.ContentLength = int64_t{3} << 31;
  all.ContentRangeStart = 100;
  all.Username = "Aladdin";
  all.Password = "open sesame";
  all.ProxyServer = "proxy";
  all.ProxyUsername = "u";
  all.ProxyPassword = "p";
  all.Location = "never";
  all.Server = "never";
  all.ExtraHeaders().Add("X-One: 1");
  all.ExtraHeaders().Add("X-Two: 2");
  lines.Add("stale line");
  all.BuildRequestLines(lines);
  EXPECT_EQ(LinesOf(lines),
            (std::vector<std::string>{
                "Accept: text/html, */*", "Accept-Charset: utf-8", "Accept-Encoding: identity",
                "Accept-Language: ja", "From: me@example.test", "Referer: http://r/",
                "User-Agent: Mozilla/3.0 (compatible; Tarnwick Library)", "Connection: keep-alive",
                "Content-Version: 2", "Content-Encoding: gzip", "Content-Language: en",
                "Content-Type: text/plain", "Content-Length: 6442450944", "Range: bytes=100-",
                "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
                "Proxy-Authorization: Basic dTpw", "X-One: 1", "X-Two: 2"}));

  struct Case {
    int64_t start, end;
    std::string user, password, proxy_server, proxy_user;
    std::vector<std::string> extra;  // the lines after User-Agent
  };
  const Case cases[] = {
      {0, 499, "", "", "", "", {"Range: bytes=0-499"}},
      {0, 0, "user", "", "", "", {"Authorization: Basic dXNlcjo="}},
      {0, 0, "", "", "", "pu", {}},  // proxy credentials need a proxy
      {0, 0, "", "", "proxy", "", {}},
  };
  for (const Case& c : cases) {
    TIdHeaderInfo info;
    info.ContentRangeStart = c.start;
    info.ContentRangeEnd = c.end;
    info.Username = c.user;
    info.Password = c.password;
    info.ProxyServer = c.proxy_server;
    info.ProxyUsername = c.proxy_user;
    info.BuildRequestLines(lines);
    std::vector<std::string> expected = {"Accept: text/html, */*",
                                         "User-Agent: Mozilla/3.0 (compatible; Tarnwick Library)"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(LinesOf(lines), expected);
  }
}

TEST(HeaderRecord, ResponseParsingTakesKnownHeadersAndKeepsTheRest) {
  TIdHeaderInfo info;
  TIdHeaderList received =
      ListOf({"content-type: text/html; charset=x", "  ; level=1", "X-Custom: 1", "Location: /a",
              "LOCATION: /second", "Transfer-Encoding: chunked", "content-length: 10",
              "Connection: keep-alive", "Server: test", "Content-Range: bytes 0-499/1234",
              "Date: Sun, 06 Nov 1994 08:49:37 GMT"});
  info.ParseResponseLines(received);
  EXPECT_EQ(info.ContentType, "text/html; charset=x ; level=1");
  EXPECT_EQ(info.Location, "/a");
  EXPECT_EQ(info.ContentLength, 10);
  EXPECT_TRUE(info.HasContentLength);
  EXPECT_EQ(info.Connection, "keep-alive");
  EXPECT_EQ(info.Server, "test");
  EXPECT_EQ(info.ContentRangeStart, 0);
  EXPECT_EQ(info.ContentRangeEnd, 499);
  EXPECT_TRUE(info.HasContentRange);
  EXPECT_EQ(info.ContentRangeInstanceLength, 1234);
  EXPECT_DOUBLE_EQ(info.Date, InternetDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(
      LinesOf(info.ExtraHeaders()),
      (std::vector<std::string>{"X-Custom: 1", "LOCATION: /second", "Transfer-Encoding: chunked"}));

  // Lengths: a large one stays whole; text that is not a number counts as no length at all.
  struct LengthCase {
    std::string line;
    int64_t length;
    bool present;
  };
  const LengthCase lengths[] = {
      {"Content-Length: 3000000000", 3000000000, true},
      {"Content-Length: 0", 0, true},
      {"Content-Length: -5", -5, true},
      {"Content-Length: 10 ", 0, false},
      {"Content-Length: ten", 0, false},
      {"X: 1", 0, false},
  };
  for (const LengthCase& c : lengths) {
    TIdHeaderList l = ListOf({c.line});
    info.ParseResponseLines(l);
    EXPECT_EQ(info.ContentLength, c.length) << c.line;
    EXPECT_EQ(info.HasContentLength, c.present) << c.line;
    // a response without Content-Range leaves the range as the previous one set it
    EXPECT_EQ(info.ContentRangeEnd, 499);
  }

  // A range that is not a plain "bytes S-E/T" is no range, and no failure of the response:
  // a 416 answer names the length alone.
  struct RangeCase {
    std::string value;
    bool valid;
    int64_t start, end, total;
  } ranges[] = {
      {"bytes 5-9/10", true, 5, 9, 10},
      {"bytes 3000000000-3000000009/*", true, 3000000000LL, 3000000009LL, -1},
      {"bytes */1234", false, 5, 9, 1234},
      {"*/1234", false, 5, 9, -1},
      {"bytes 9-5/10", false, 5, 9, -1},
      {"bytes 5-10/10", false, 5, 9, -1},
      {"bytes 5-x/10", false, 5, 9, -1},
      {"bytes -5-9/10", false, 5, 9, -1},
      {"items 5-9/10", false, 5, 9, -1},
  };
  for (const RangeCase& c : ranges) {
    SCOPED_TRACE(c.value);
    TIdHeaderInfo r;
    TIdHeaderList first = ListOf({"Content-Range: bytes 5-9/10"});
    r.ParseResponseLines(first);
    TIdHeaderList l = ListOf({"Content-Range: " + c.value, "X: 1"});
    r.ParseResponseLines(l);
    EXPECT_EQ(r.HasContentRange, c.valid);
    EXPECT_EQ(r.ContentRangeStart, c.start);
    EXPECT_EQ(r.ContentRangeEnd, c.end);
    EXPECT_EQ(r.ContentRangeInstanceLength, c.total);
    EXPECT_EQ(r.ExtraHeaders().Count(), 1);
  }
}

TEST(HeaderRecord, AssignCopiesEverythingButConnection) {
  TIdHeaderInfo source;
  source.Accept = "a/b";
  source.Connection = "close";
  source.Username = "u";
  source.ContentLength = 7;
  source.ProxyServer = "p";
  source.ExtraHeaders().Add("X: 1");
  TIdHeaderInfo target;
  target.Connection = "keep";
  target.ExtraHeaders().Add("Old: 1");
  target.Assign(source);
  EXPECT_EQ(target.Accept, "a/b");
  EXPECT_EQ(target.Connection, "keep");
  EXPECT_EQ(target.Username, "u");
  EXPECT_EQ(target.ContentLength, 7);
  EXPECT_EQ(target.ProxyServer, "p");
  EXPECT_EQ(LinesOf(target.ExtraHeaders()), std::vector<std::string>{"X: 1"});
  source.ExtraHeaders().Clear();
  EXPECT_EQ(target.ExtraHeaders().Count(), 1);  // copied, not shared
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(EncodeBase64(text), encoded);
  const std::string long_text = EncodeBase64(std::string(100, 'x'));  // one line, no breaks
  EXPECT_EQ(long_text.size(), 136u);
  EXPECT_EQ(long_text.find_first_of("\r\n"), std::string::npos);
}

}  // namespace
