#include "relay/Response.h"

#include "relay/Failure.h"

#include "rtl/Exception.h"

void TRelayResponse::Write(std::string_view data) {
  // A broken output stays broken: the fetch that meets it stops, and so does the final flush,
  // which makes the run end with the error rather than look like a success.
  if (output_error_) throw EInOutError(*output_error_);
  try {
    channel_.Write(data);
  } catch (const EInOutError& e) {
    output_error_ = e.Message();
    throw;
  }
  bytes_written_ += static_cast<int64_t>(data.size());
}

void TRelayResponse::LogFailure(std::string_view address, std::string_view step,
                                std::string_view reason) {
  channel_.Log(LogLine(address, step, reason));
  Outcome.FailedStep = std::string(step);
}

void TRelayResponse::Flush() {
  const int64_t end = staged_.Position();
  // Rewind first: if the output fails part way, nothing already handed to the channel is
  // relayed a second time by a later call.
  staged_.SetPosition(0);
  if (output_error_) throw EInOutError(*output_error_);
  if (end <= 0) return;
  std::string head;
  if (file_head_) {
    std::optional<std::string> built = file_head_();
    // Bytes of an answer that is not the file never reach the client.
    if (!built) return;
    head = std::move(*built);
    file_head_ = nullptr;
    file_started_ = true;
  }
  const char* staged = staged_.MemoryPrefix(end);
  if (!head.empty()) {
    Write(head);
    other_bytes_ += static_cast<int64_t>(head.size());
  }
  // A file of unknown length ends at the cap.
  int64_t relayed = end;
  if (file_started_ && size_cap_ && FileBytesWritten() + end > *size_cap_)
    relayed = std::max<int64_t>(0, *size_cap_ - FileBytesWritten());
  Write(std::string_view(staged, static_cast<size_t>(relayed)));
  // Bytes staged before any file started are a page's.
  if (!file_started_) other_bytes_ += end;
  if (relayed < end)
    throw ESizeCapExceeded("cut at TARNWICK_MAX_SIZE (" + std::to_string(*size_cap_) + " bytes)");
}

void TRelayResponse::KnownFileLength(int64_t length) {
  if (!size_cap_) return;
  if (length > *size_cap_)
    throw ESizeCapExceeded("the file's " + std::to_string(length) +
                           " bytes are more than TARNWICK_MAX_SIZE (" + std::to_string(*size_cap_) +
                           " bytes)");
  length_within_cap_ = true;
}

void TRelayResponse::Stage(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  staged_.WriteText(text);
}

void TRelayResponse::HoldFileHead(FileHeadSource source) {
  file_head_ = std::move(source);
}

void TRelayResponse::CommitFileHead() {
  if (!file_head_) return;
  std::optional<std::string> head = file_head_();
  file_head_ = nullptr;
  if (!head) return;
  file_started_ = true;
  Write(*head);
  other_bytes_ += static_cast<int64_t>(head->size());
}

void TRelayResponse::Fail(const std::string& page) {
  file_head_ = nullptr;
  // Once the file has started nothing can be taken back: the response ends short, and its
  // length line lets the client see that. A page added to the file would only corrupt it.
  if (file_started_) return;
  staged_.SetPosition(0);
  Stage(page);
}

void TRelayResponse::WritePage(std::string_view page) {
  Write(page);
  other_bytes_ += static_cast<int64_t>(page.size());
}

int TRelayResponse::PipeFor(TStream& stream) {
  // Until the file has started its bytes go the usual way: the first of them releases the held
  // header block, and the bytes of an answer that is not the file are dropped, not relayed.
  if (&stream != &staged_ || !file_started_ || file_head_ || output_error_) return -1;
  // A file that may have to be cut goes through the stream, where the cut is exact.
  if (size_cap_ && !length_within_cap_) return -1;
  if (output_pipe_ == kNotAsked) output_pipe_ = channel_.SplicePipe();
  if (output_pipe_ < 0) return -1;
  // What is staged goes ahead; a broken output raises here as it would at the next write.
  Flush();
  return output_pipe_;
}

void TRelayResponse::Moved(int64_t count) {
  bytes_written_ += count;
  channel_.Spliced(count);
}

void TRelayResponse::Refused() {
  output_pipe_ = -1;
}
