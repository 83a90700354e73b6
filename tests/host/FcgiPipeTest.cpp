// What the server on a web server's named pipe passes on of a request process's records, without
// processes: whole records only, however the bytes arrive, so that a process ended in the middle
// of a record leaves nothing of it on the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/FcgiPipe.h"
#include "host/FcgiRecord.h"

namespace {

using namespace Fcgi;

TEST(FcgiPipeRecords, OnlyWholeRecordsGoOnWhereverTheBytesAreCut) {
  // A record with content, one with padding and a long one, and the empty one that ends a stream.
  const std::string long_content(kMaxContentLength, 'L');
  const std::string stream = EncodeHeader(kStdout, 1, 3) + "abc" + EncodeHeader(kStderr, 1, 2, 6) +
                             "xy" + std::string(6, '\0') +
                             EncodeHeader(kStdout, 1, kMaxContentLength) + long_content +
                             EncodeHeader(kStdout, 1, 0);
  const std::vector<size_t> ends = {11, 27, 27 + kHeaderLength + kMaxContentLength, stream.size()};
  for (size_t cut = 0; cut <= stream.size(); cut += cut < 40 ? 1 : 4099) {
    SCOPED_TRACE(cut);
    TWholeRecords records;
    const std::string first(records.Feed(std::string_view(stream).substr(0, cut)));
    size_t whole = 0;
    for (const size_t end : ends)
      if (end <= cut) whole = end;
    EXPECT_EQ(first, stream.substr(0, whole));
    EXPECT_EQ(records.InRecord(), whole < cut);
    // Only the empty FCGI_STDOUT record ends the response, and only once it is whole.
    EXPECT_EQ(records.StdoutEnded(), whole == stream.size());
    const std::string rest(records.Feed(std::string_view(stream).substr(cut)));
    EXPECT_EQ(first + rest, stream);
    EXPECT_FALSE(records.InRecord());
    EXPECT_TRUE(records.StdoutEnded());
  }
}

TEST(FcgiPipeRecords, ARecordCutShortStaysBehind) {
  TWholeRecords records;
  const std::string header = EncodeHeader(kStdout, 1, 5);
  EXPECT_EQ(records.Feed(header.substr(0, 3)), "");
  EXPECT_TRUE(records.InRecord());
  EXPECT_EQ(records.Feed(header.substr(3) + "1234"), "");
  EXPECT_TRUE(records.InRecord());
  EXPECT_EQ(records.Feed("5" + header), header + "12345");
  EXPECT_TRUE(records.InRecord());
  EXPECT_EQ(records.Feed(""), "");
  EXPECT_FALSE(records.StdoutEnded());
}

}  // namespace
