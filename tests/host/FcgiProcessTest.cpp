// What a request process does with a request it is handed, without a server: the handler's
// records on the connection, the streams ended, and the status the server is told.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/FcgiProcess.h"
#include "host/FcgiRecord.h"

namespace {

using namespace Fcgi;

// The records a request wrote, each as its type and content.
using Written = std::vector<std::pair<int, std::string>>;

// Reads to the end of the stream, so the writing end must be closed first or the last read blocks.
// Each header opens an entry, which keeps the empty record that ends a stream visible as its type
// and an empty string; content is appended because a record can arrive in pieces.
Written Records(int fd) {
  Written records;
  TRecordReader reader;
  reader.OnBegin = [&](const RecordHeader& header) { records.push_back({header.Type, ""}); };
  reader.OnContent = [&](std::string_view content) { records.back().second += content; };
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    reader.Feed(std::string_view(buffer, static_cast<size_t>(n)));
  return records;
}

TEST(FcgiProcess, RunsARequestEndsItsStreamsAndTellsItsStatus) {
  const struct {
    const char* what;
    RequestHandler handler;
    // What RunRequest returns: only the low byte of the handler's result, so 256 + 5 comes back as
    // 5.
    uint32_t status;
    // FCGI_STDERR gets its closing empty record only where the handler wrote to it, FCGI_STDOUT in
    // every case.
    Written records;
  } cases[] = {
      {"output and a log line",
       [](const TRequest&, TRecordWriter& out) {
         out.Stdout("out");
         out.Stderr("err");
         return 3;
       },
       3,
       {{kStdout, "out"}, {kStderr, "err"}, {kStdout, ""}, {kStderr, ""}}},
      {"a handler that fails",
       [](const TRequest&, TRecordWriter& out) -> int {
         out.Stdout("part");
         // The exception stays inside RunRequest: what was already written is kept and the stream
         // is still ended.
         throw std::runtime_error("broken");
       },
       kAbortedStatus,
       {{kStdout, "part"}, {kStdout, ""}}},
      {"a status beyond a byte",
       [](const TRequest&, TRecordWriter&) { return 256 + 5; },
       5,
       {{kStdout, ""}}},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    TRequest request;
    request.Id = 9;
    EXPECT_EQ(RunRequest(c.handler, request, ends[0]), c.status) << c.what;
    ::close(ends[0]);
    EXPECT_EQ(Records(ends[1]), c.records) << c.what;
    ::close(ends[1]);
  }
}

TEST(FcgiProcess, AWebServerThatHasGoneEndsTheRequestAsAborted) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::close(ends[1]);
  bool wrote = false;
  const RequestHandler handler = [&](const TRequest&, TRecordWriter& out) {
    // With the other end closed this write throws, so the handler stops here and the next line is
    // not reached.
    out.Stdout("lost");
    wrote = true;
    return 0;
  };
  EXPECT_EQ(RunRequest(handler, TRequest{}, ends[0]), static_cast<uint32_t>(kAbortedStatus));
  EXPECT_FALSE(wrote);
  ::close(ends[0]);
}

}  // namespace
