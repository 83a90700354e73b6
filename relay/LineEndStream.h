#pragma once
// A write-only stream that passes text on to another stream with every line ending in CR LF, as
// it arrives: a line ends at CR LF, LF or a lone CR (also when the pair is split between two
// writes), and a NUL byte ends the text. Memory stays bounded by what one write brings.
#include <cstdint>
#include <functional>
#include <utility>

#include "rtl/Classes.h"

class TLineEndStream : public TStream {
 public:
  // `lines_ended`, when set, runs at the end of every write that completed a line, so that the
  // owner can pass complete lines on at once instead of waiting for more bytes.
  explicit TLineEndStream(TStream& target, std::function<void()> lines_ended = nullptr)
      : target_(target), lines_ended_(std::move(lines_ended)) {}

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override;
  // Size and position count the bytes taken in; they cannot be moved.
  int64_t Size() const override { return taken_; }
  void SetSize(int64_t) override {}
  int64_t Position() const override { return taken_; }
  void SetPosition(int64_t) override {}

  // Ends a last line that came without a line end.
  void Finish();

 private:
  TStream& target_;
  std::function<void()> lines_ended_;
  int64_t taken_ = 0;
  bool after_cr_ = false;   // the last byte was a CR: an LF right after it belongs to it
  bool line_open_ = false;  // bytes of a line have gone out without its end
  bool ended_ = false;      // a NUL came: the rest is dropped
};
