#pragma once
// The CGI channel: a response goes to the program's standard output, its error-log lines to
// standard error, and the exit status is the program's. The platform's side of the standard
// streams (StandardStreams below) lives in a file of its own per platform.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "relay/OutputChannel.h"

// Writes up to `count` bytes and returns how many the system accepted, or -1 with errno set.
using OutputWriter = std::function<ssize_t(const char* data, size_t count)>;

// Writes all of `data` through `writer`, retrying partial writes; raises EInOutError on a failed
// write. `written` grows by exactly what the system accepted, also when it fails part way.
void WriteAll(const OutputWriter& writer, std::string_view data, int64_t& written);

// The process's standard streams, as the platform has them.
namespace StandardStreams {
// Once at start: a web server that goes away closes standard output, and that must surface as a
// failed write, not end the process before it can clean up.
void Prepare();
ssize_t WriteOutput(const char* data, size_t count);
ssize_t WriteError(const char* data, size_t count);
// Standard output, when it is a pipe that socket bytes can be spliced into (given room for
// `room` bytes where it can be enlarged); else -1.
int OutputPipe(int32_t room);
// True when standard output's reader is known to have gone.
bool OutputGone();
// Opens each standard stream that is closed onto the null device, so that nothing the process
// opens later takes its place.
void KeepTaken();
}  // namespace StandardStreams

class TCgiChannel : public TOutputChannel {
 public:
  // Standard output and standard error.
  TCgiChannel();
  // Other writers, in place of the standard streams: their bytes are never spliced.
  TCgiChannel(OutputWriter output, OutputWriter log);

  void Write(std::string_view data) override;
  int SplicePipe() override;
  void Log(std::string_view line) override;
  void End(int exit_status) override { exit_status_ = exit_status; }
  bool ClientGone() override;

  // What End was given; 1 until then.
  int ExitStatus() const { return exit_status_; }
  // Bytes the output accepted, by writes (spliced bytes are not seen here).
  int64_t Written() const { return written_; }

 private:
  OutputWriter output_;
  OutputWriter log_;
  bool standard_ = false;
  int64_t written_ = 0;
  int exit_status_ = 1;
};
