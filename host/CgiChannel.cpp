#include "host/CgiChannel.h"

#include <cerrno>

#include "relay/Settings.h"
#include "rtl/Exception.h"
#include "rtl/SysUtils.h"

void WriteAll(const OutputWriter& writer, std::string_view data, int64_t& written) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = writer(data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EInOutError(Format("I/O error %d", n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
    written += n;
  }
}

TCgiChannel::TCgiChannel()
    : output_(StandardStreams::WriteOutput), log_(StandardStreams::WriteError), standard_(true) {}

TCgiChannel::TCgiChannel(OutputWriter output, OutputWriter log)
    : output_(std::move(output)), log_(std::move(log)) {}

void TCgiChannel::Write(std::string_view data) {
  WriteAll(output_, data, written_);
}

int TCgiChannel::SplicePipe() {
  // Only the program's own standard output can take spliced bytes; any other writer sees them
  // all written.
  if (!standard_) return -1;
  // Socket bytes fill a pipe's slots a part of a page at a time, so the usual 64 KiB pipe takes
  // less than a receive block per splice and the saving is lost to extra calls. Room for two
  // blocks brings it back (measured: more room gains nothing).
  return StandardStreams::OutputPipe(2 * Settings::kReceiveBlockSize);
}

void TCgiChannel::Log(std::string_view line) {
  if (!log_) return;
  int64_t ignored = 0;
  try {
    WriteAll(log_, line, ignored);
  } catch (...) {
    // A lost log line must not cost the client its answer.
  }
}

bool TCgiChannel::ClientGone() {
  return standard_ && StandardStreams::OutputGone();
}
