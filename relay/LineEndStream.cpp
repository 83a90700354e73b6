/*
 * Turns each CR, LF or CR LF into CR LF on the way to the target and drops everything from the
 * first NUL on; Finish, called after the last Write, ends a line left open.
 */
#include "relay/LineEndStream.h"

int64_t TLineEndStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  taken_ += count;
  // Dropped bytes still count as written, so the caller sees no short write.
  if (ended_) return count;
  const char* bytes = static_cast<const char*>(buffer);
  const char* const end = bytes + count;
  bool line_ended = false;
  while (bytes < end) {
    // The bytes of a line go on in one piece.
    const char* run = bytes;
    while (run < end && *run != '\r' && *run != '\n' && *run != '\0') ++run;
    if (run > bytes) {
      target_.WriteBuffer(bytes, run - bytes);
      line_open_ = true;
      after_cr_ = false;
    }
    if (run == end) break;
    const char c = *run;
    bytes = run + 1;
    if (c == '\0') {
      ended_ = true;
      break;
    }
    // The CR already wrote this line end; after_cr_ outlives the call, so a pair split between two
    // Writes still gives one.
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    target_.WriteBuffer("\r\n", 2);
    line_open_ = false;
    after_cr_ = c == '\r';
    line_ended = true;
  }
  // Runs once per Write, however many lines it ended.
  if (line_ended && lines_ended_) lines_ended_();
  return count;
}

void TLineEndStream::Finish() {
  if (line_open_) target_.WriteBuffer("\r\n", 2);
  line_open_ = false;
}
