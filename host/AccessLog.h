#pragma once
// TARNWICK_ACCESS_LOG: one line per request, in both modes and on both platforms, appended with
// one write (TLogFile), so that the lines of requests that end at once never mix:
//   TIME CLIENT METHOD ADDRESS STATUS BYTES MILLISECONDS RESUMES FAILURE
// TIME is when the request came (UTC, ISO 8601, milliseconds), CLIENT the web server's
// REMOTE_ADDR, ADDRESS the address fetched with its user information as "***", BYTES the bytes of
// the body the client was sent, FAILURE the step the relay failed in ("-" when it did not). A
// field without a value is "-"; blanks and control bytes in a field are written as \xHH.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "relay/OutputChannel.h"

// What a relay writes to its client, watched on the way: the status of the header block, and the
// bytes of the body after it.
class TAccessChannel : public TOutputChannel {
 public:
  // `completing` (may be empty) is called once, before the bytes that complete a body whose
  // length the header block announced go out (for a HEAD request, `head_only`, before the header
  // block does).
  TAccessChannel(TOutputChannel& inner, std::function<void()> completing, bool head_only)
      : inner_(inner), completing_(std::move(completing)), head_only_(head_only) {}
  void Write(std::string_view data) override;
  int SplicePipe() override { return inner_.SplicePipe(); }
  void Spliced(int64_t count) override;
  void Log(std::string_view line) override { inner_.Log(line); }
  void End(int exit_status) override { inner_.End(exit_status); }
  bool ClientGone() override { return inner_.ClientGone(); }

  // The header block's "Status:" (200 without one); 0 when no whole header block went out.
  int Status() const { return status_; }
  int64_t BodyBytes() const { return body_bytes_; }

 private:
  void Completing(int64_t more);

  TOutputChannel& inner_;
  std::function<void()> completing_;
  bool head_only_;
  // The body's length as the header block announced it, or -1.
  int64_t length_ = -1;
  // The header block so far, until its empty line has gone out.
  std::string head_;
  bool head_done_ = false;
  int status_ = 0;
  int64_t body_bytes_ = 0;
};

struct TAccessEntry {
  std::chrono::system_clock::time_point Time;
  std::string Client;
  std::string Method;
  std::string Address;
  int Status = 0;
  int64_t Bytes = 0;
  int64_t Milliseconds = 0;
  int Resumes = 0;
  std::string Failure;
};

// The entry's line, its line end included.
std::string AccessLogLine(const TAccessEntry& entry);
