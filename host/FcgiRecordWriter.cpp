/*
 * Cuts one request's output into records that a 16-bit length can describe, and ends its streams
 * in Close.
 */
#include "host/FcgiRecordWriter.h"

#include <algorithm>

namespace Fcgi {

void TRecordWriter::Write(uint8_t type, std::string_view data) {
  if (type == kStderr && !data.empty()) stderr_used_ = true;
  // Runs once even for empty data: that header of length 0 is the end mark Close sends.
  do {
    const size_t n = std::min(data.size(), kMaxContentLength);
    char header[kHeaderLength];
    EncodeHeader(header, type, id_, static_cast<uint16_t>(n));
    SendRecord(fd_, header, data.substr(0, n));
    data.remove_prefix(n);
  } while (!data.empty());
}

void TRecordWriter::SpliceStdout(int pipe, size_t count) {
  while (count > 0) {
    const size_t n = std::min(count, kMaxContentLength);
    char header[kHeaderLength];
    EncodeHeader(header, kStdout, id_, static_cast<uint16_t>(n));
    SpliceRecord(fd_, header, pipe, n);
    count -= n;
  }
}

void TRecordWriter::Close() {
  Write(kStdout, {});
  if (stderr_used_) Write(kStderr, {});
}

}  // namespace Fcgi
