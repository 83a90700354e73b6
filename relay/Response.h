#pragma once
// One relay's response, above its output channel. What the clients receive and what the fetches
// stage goes into the staging stream and out at the next Flush, so a file flows through while it
// is being received and memory stays bounded by one receive block. The response owns the rule
// that a file's header block is held until the file's first byte goes out, the count of the
// file's bytes, the pages, and the sink through which a started body may be spliced into the
// channel's pipe instead of copied.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "relay/OutputChannel.h"
#include "rtl/Classes.h"
#include "transport/IdPipeSink.h"

// What became of one relay, for the access log and the server's counts.
struct TRelayOutcome {
  // The address fetched, or the text that was refused as none; empty when there was no text.
  std::string Address;
  // The step of the failure the relay ended in, as its error-log line names it ("connect",
  // "address", ...), or "client gone"; empty when it did not fail.
  std::string FailedStep;
  // Attempts made to resume a broken download.
  int ResumeAttempts = 0;
  // The target rules refused the address.
  bool TargetRefused = false;
};

class TRelayResponse : private TIdPipeSink {
 public:
  explicit TRelayResponse(TOutputChannel& channel) : channel_(channel) {}

  // Where the clients and the fetches put the bytes to relay.
  TMemoryStream& Staged() { return staged_; }
  // Relays the staged bytes (0 to the position) and rewinds the stream.
  void Flush();
  // Appends a header block or page to the staging stream, up to its first NUL byte.
  void Stage(std::string_view text);

  // The header block of a file is held back until the file's first byte goes out, so that a
  // fetch failing before that answers with its page alone. The function builds the block from
  // what is known at that moment, or returns none when the staged bytes are not the file's
  // (the body of an error or redirect answer): those are dropped.
  using FileHeadSource = std::function<std::optional<std::string>()>;
  void HoldFileHead(FileHeadSource source);
  // Sends the held header block now (a file of no bytes, or a header block alone).
  void CommitFileHead();
  // TARNWICK_MAX_SIZE: no more than `cap` bytes of a file are relayed. A fetch that learns the
  // file's length tells it here before the file starts: a longer file raises ESizeCapExceeded,
  // and nothing of it goes out. A file whose length is not known is cut at the cap: the bytes
  // up to it go out, and then ESizeCapExceeded ends the fetch. Such a file's bytes are copied,
  // never spliced, so that the cut falls on the very byte.
  void SetSizeCap(std::optional<int64_t> cap) { size_cap_ = cap; }
  void KnownFileLength(int64_t length);
  // Ends the response in a failure: unless the file has started, whatever is staged or held is
  // dropped and `page` is staged.
  void Fail(const std::string& page);
  // Writes a page at once, outside any fetch.
  void WritePage(std::string_view page);

  // True once a write to the output has failed (the client went away).
  bool OutputFailed() const { return output_error_.has_value(); }
  // True once a byte of the file (or its header block) has gone out: nothing can be taken back.
  bool FileStarted() const { return file_started_; }
  // Bytes that reached the output through Flush, CommitFileHead and splices.
  int64_t BytesWritten() const { return bytes_written_; }
  // Bytes of files (not header blocks, not pages) that reached the output, however they went.
  int64_t FileBytesWritten() const { return bytes_written_ - other_bytes_; }

  // The sink the clients get while they read a file's body: once the file has started, bytes
  // meant for the staging stream may go straight into the channel's pipe.
  TIdPipeSink& PipeSink() { return *this; }

  TOutputChannel& Channel() { return channel_; }

  // Logs the failure the relay ends in, "tarnwick: <address>: <step>: <reason>", and keeps its
  // step in Outcome.
  void LogFailure(std::string_view address, std::string_view step, std::string_view reason);

  TRelayOutcome Outcome;

 private:
  // Writes through the channel; a failure is kept, so every later write fails the same way.
  void Write(std::string_view data);

  int PipeFor(TStream& stream) override;
  void Moved(int64_t count) override;
  void Refused() override;

  TOutputChannel& channel_;
  TMemoryStream staged_;
  FileHeadSource file_head_;
  bool file_started_ = false;
  int64_t bytes_written_ = 0;
  int64_t other_bytes_ = 0;  // header blocks and pages among bytes_written_
  // The channel's SplicePipe(), asked when the first body could take the fast way (kNotAsked
  // until then).
  static constexpr int kNotAsked = -2;
  int output_pipe_ = kNotAsked;
  std::optional<int64_t> size_cap_;
  // The file's length is known and within the cap: it needs no cut.
  bool length_within_cap_ = false;
  // Set once the output has failed: every later relay fails the same way instead of writing.
  std::optional<std::string> output_error_;
};
