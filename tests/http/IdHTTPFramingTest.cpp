// The one decision on how a response's body is framed, which the client's body reading, the
// relay's Content-Length and resumption all take; and the lines that frame it, the status line
// and a chunk's size line, taken apart without a connection.
#include "http/IdHTTPFraming.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/IdHeaderList.h"
#include "rtl/Exception.h"

namespace {

TEST(BodyFraming, ChunkedBeatsLengthAndBodylessStatusesBeatBoth) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<int32_t> status;
    TIdBodyFraming framing;
  } cases[] = {
      {{"Content-Length: 10"}, 200, bfLength},
      {{"Content-Length: 0"}, 200, bfLength},
      {{"Content-Length: 3000000000"}, std::nullopt, bfLength},
      {{}, 200, bfUntilClose},
      {{"Content-Length: -1"}, 200, bfUntilClose},
      {{"Content-Length: ten"}, 200, bfUntilClose},
      {{"Transfer-Encoding: chunked"}, 200, bfChunked},
      {{"Transfer-Encoding: gzip, Chunked", "Content-Length: 10"}, 200, bfChunked},
      {{"TRANSFER-ENCODING: CHUNKED"}, std::nullopt, bfChunked},
      {{"Transfer-Encoding: gzip", "Content-Length: 10"}, 206, bfLength},
      // Statuses that never carry a body, whatever the fields say.
      {{"Content-Length: 10"}, 204, bfNone},
      {{"Transfer-Encoding: chunked"}, 304, bfNone},
      {{}, 100, bfNone},
      {{"Content-Length: 10"}, 199, bfNone},
      // Without a status, what the fields declare: a HEAD's answer describes its GET's body.
      {{"Content-Length: 10"}, std::nullopt, bfLength},
      {{}, std::nullopt, bfUntilClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines) + " " +
                 (c.status ? std::to_string(*c.status) : std::string("no status")));
    TIdHeaderList lines;
    for (const std::string& line : c.lines) lines.Add(line);
    TIdHeaderInfo response;
    response.ParseResponseLines(lines);
    EXPECT_EQ(BodyFraming(response, c.status), c.framing);
  }
}

// 0 ends the body (also for a size that is none), -1 refuses a size beyond any real chunk, so
// that no count of bytes to read can overflow.
TEST(ParseChunkSize, HexadecimalSizesWithExtensionsAndTheBoundOfAChunk) {
  const std::pair<std::string, int64_t> cases[] = {
      {"5", 5},
      {"1a", 26},
      {"1A", 26},
      {"0", 0},
      {"5;name=value", 5},
      {"5 ; name", 5},
      {"5\t", 5},
      {"000000000000000000000000000005", 5},
      {"ffffffffffff", 0xffffffffffff},
      // Beyond 2^48 - 1, and far beyond 64 bits.
      {"1000000000000", -1},
      {"ffffffffffffffffffffffffffffffff", -1},
      {"8000000000000000", -1},
      // No size at all, or none in hexadecimal: the body ends.
      {"", 0},
      {";ext", 0},
      {" 5", 0},
      {"g", 0},
      {"5g", 0},
      {"-5", 0},
      {"+5", 0},
      {"0x5", 0},
  };
  for (const auto& [line, size] : cases) EXPECT_EQ(ParseChunkSize(line), size) << line;
}

TEST(ParseStatusLine, CodeTextAndVersion) {
  struct Case {
    std::string line;
    int32_t code;  // kept from before (-7) when the line's code is no number
    std::string text;
    bool version10;
    bool refused;  // EConvertError
  } cases[] = {
      {"HTTP/1.1 200 OK", 200, "200 OK", false, false},
      {"HTTP/1.0 404 Not Found", 404, "404 Not Found", true, false},
      {"http/1.0 302 Found", 302, "302 Found", true, false},
      {"HTTP/1.1 204", 204, "204", false, false},
      {"HTTP/1.1 500 Reason with  two  blanks", 500, "500 Reason with  two  blanks", false, false},
      {"HTTP/1.0", -7, "", true, true},
      {"HTTP/1.1 OK", -7, "OK", false, true},
      {"HTTP/1.1 2OO OK", -7, "2OO OK", false, true},
      {"HTTP/1.1 99999999999 Big", -7, "99999999999 Big", false, true},
      {"", -7, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TIdStatusLine status;
    status.Code = -7;
    bool refused = false;
    try {
      ParseStatusLine(c.line, status);
    } catch (const EConvertError&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(status.Code, c.code);
    EXPECT_EQ(status.Text, c.text);
    EXPECT_EQ(status.Version10, c.version10);
  }
}

}  // namespace
