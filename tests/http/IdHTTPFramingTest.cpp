// The one decision on how a response's body is framed, which the client's body reading, the
// relay's Content-Length and resumption all take.
#include "http/IdHTTPFraming.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/IdHeaderList.h"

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

}  // namespace
