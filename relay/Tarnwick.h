#pragma once
// The relay's one object: it owns the HTTP and FTP clients, the idle hook and the staging stream,
// and turns the clients' work events into output. Whatever the clients or the fetch procedures
// put into the staging stream goes to standard output at the next work event, so a file flows
// through while it is being received and memory stays bounded by one receive block.
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ftp/IdFTP.h"
#include "http/IdHTTP.h"
#include "relay/Settings.h"
#include "rtl/Classes.h"
#include "rtl/Component.h"
#include "sockets/IdAntiFreeze.h"
#include "support/IdComponent.h"
#include "transport/IdPipeSink.h"
#include "transport/IdTLSIntercept.h"

// One byte range the client asked for ("bytes=N-" or "bytes=N-M"), positions from 0.
struct ByteRange {
  int64_t first = 0;
  std::optional<int64_t> last;  // none: to the end of the file
};
// The range of a "Range" request header, or none for anything but one plain byte range.
std::optional<ByteRange> ParseRangeHeader(std::string_view value);

// What the client asked beyond the address, from the CGI request variables.
struct ClientRequest {
  bool head_only = false;  // REQUEST_METHOD is HEAD: the header block alone
  std::optional<ByteRange> range;
};

// A failure that ended a relay: what the error log says about it.
struct RelayFailure {
  std::string address;
  std::string step;
  std::string reason;
};

// Where relayed bytes go: writes up to `count` bytes and returns how many the system accepted,
// or -1 with errno set. The program writes to standard output.
using OutputWriter = std::function<ssize_t(const char* data, size_t count)>;
ssize_t WriteStandardOutput(const char* data, size_t count);
ssize_t WriteStandardError(const char* data, size_t count);

// Writes all of `data` through `writer`, retrying partial writes; raises EInOutError on a failed
// write. `written` grows by exactly what the system accepted, also when it fails part way.
void WriteAll(const OutputWriter& writer, std::string_view data, int64_t& written);

class TMyTransfer : public TComponent, private TIdPipeSink {
 public:
  // The clients are set up from `settings` (time-outs, proxy, FTP mode) once, here.
  explicit TMyTransfer(TComponent* owner = nullptr, OutputWriter writer = WriteStandardOutput,
                       const Settings::TRelaySettings& settings = {});
  ~TMyTransfer() override;

  // Created in this order and released in reverse.
  std::unique_ptr<TMemoryStream> Stream1;
  std::unique_ptr<TIdHTTP> IdHTTP1;
  std::unique_ptr<TIdFTP> IdFTP1;
  std::unique_ptr<TIdAntiFreeze> IdAntiFreeze1;
  // The HTTP client's secure channel for https:// addresses; it loads the TLS library only when
  // such an address comes.
  std::unique_ptr<TIdTLSIntercept> IdTLSIntercept1;
  int64_t bytes_written = 0;

  void IdFTP1Work(TComponent* sender, TWorkMode mode, int64_t count);
  void IdHTTP1Work(TComponent* sender, TWorkMode mode, int64_t count);
  void IdFTP1WorkEnd(TComponent* sender, TWorkMode mode);
  void IdHTTP1WorkEnd(TComponent* sender, TWorkMode mode);
  // Relays the staged bytes (0 to the position) and rewinds the stream.
  void write_data(TMemoryStream& stream);
  void ftp_get(const std::string& address);
  void http_get(const std::string& address);

  // Reads a file's body: `receive` is the client call (a GET or a retrieve) that moves it into
  // Stream1, from where the work events relay it. The first read and every resumed one come
  // through here, so that all of them move their bytes the same way: where standard output is a
  // pipe, the bytes after the header block go from the connection into it inside the kernel,
  // never through memory (not over TLS); elsewhere, and wherever the pipe will not take them,
  // they are copied through Stream1. Either way the output is the same byte for byte,
  // file_bytes_written() counts what reached it, also when the read fails, and what the read
  // raises (a break, a time-out, a failed output) is the same.
  void receive_body(const std::function<void()>& receive);

  // Appends a header block or page to the staging stream, up to its first NUL byte.
  void stage_text(std::string_view text);

  // What the client asked besides the address; set before the fetch.
  ClientRequest request;
  // The failure the relay ended in, for the error log; none when it succeeded.
  std::optional<RelayFailure> failure;

  // The header block of a file is held back until the file's first byte goes out, so that a
  // fetch failing before that answers with its page alone. The function builds the block from
  // what is known at that moment, or returns none when the staged bytes are not the file's
  // (the body of an error or redirect answer): those are dropped.
  using FileHeadSource = std::function<std::optional<std::string>()>;
  void hold_file_head(FileHeadSource source);
  // Sends the held header block now (a file of no bytes, or a header block alone).
  void commit_file_head();
  // True once a write to the output has failed (the client went away).
  bool output_failed() const { return output_error_.has_value(); }
  // True once a byte of the file (or its header block) has gone out: nothing can be taken back.
  bool file_started() const { return file_started_; }

  // Ends the relay in a failure: unless the file has started, whatever is staged or held is
  // dropped and `page` is staged; the failure is kept for the error log.
  void fail(const std::string& address, std::string_view reason, const std::string& page);
  // The step now under way, for the error log ("head", "retr", ...). While the client connects,
  // the step reads "resolve" or "connect".
  void set_step(std::string step);
  const std::string& step() const { return step_; }

  // Where each resumption of a broken download is reported: one line for the error log.
  OutputWriter resume_log = WriteStandardError;
  // Bytes of files (not header blocks, not pages) that reached the output, however they went.
  int64_t file_bytes_written() const { return bytes_written - other_bytes_; }

 private:
  void http_get(const std::string& address, int redirect_depth);
  std::optional<std::string> http_file_head(const std::string& address,
                                            const std::string& content_type);
  void ClientStatus(TComponent* sender, TIdStatus status, const std::string& text);

  void ApplySettings();
  // The pipe sink that receive_body hands the clients: once the file has started, bytes meant for
  // Stream1 may go straight into standard output.
  int PipeFor(TStream& stream) override;
  void Moved(int64_t count) override;
  void Refused() override;
  // Standard output, when it is a pipe that socket bytes can be spliced into; else -1.
  int OutputPipe() const;

  // Healing: when the origin connection breaks in the middle of a file whose header block went
  // out, the rest is asked for again and continues the stream. Each returns true when the file
  // was completed; otherwise `failure` is what the relay ends in, and the output ends short.
  // `body_base` is file_bytes_written() when the file's body started.
  bool resume_http(const std::string& address, int64_t body_base, std::exception_ptr& failure);
  // Sends what is staged and returns the position in the file reached, counted from `start`, the
  // file's first byte of this body; none when the output failed (`failure` then says why).
  std::optional<int64_t> flush_position(int64_t start, int64_t body_base,
                                        std::exception_ptr& failure);
  bool resume_ftp(const std::string& address, const std::string& path, int64_t size, int64_t first,
                  int64_t body_base, std::exception_ptr& failure);
  // Reports a resumption that brought bytes: the first byte of the continued stream and the
  // attempt that did it.
  void log_resumed(const std::string& address, int64_t position, int attempt);

  OutputWriter writer_;
  Settings::TRelaySettings settings_;
  FileHeadSource file_head_;
  bool file_started_ = false;
  int64_t other_bytes_ = 0;  // header blocks and pages among bytes_written
  // OutputPipe(), asked when the first body could take the fast way (kNotAsked until then).
  static constexpr int kNotAsked = -2;
  int output_pipe_ = kNotAsked;
  std::string request_step_;
  std::string step_;
  // The address the visitor asked for: its credentials go only to its own origin.
  std::string visitor_address_;
  // Set once the output has failed: every later relay fails the same way instead of writing.
  std::optional<std::string> output_error_;
};

// Decodes %XX escapes in place, in one pass; see the implementation for odd escapes.
void percent_decode(std::string& s);

// The address from QUERY_STRING's value: trimmed, and reversed unless it begins with "http://",
// "https://" or "ftp://" in any letter case.
std::string NormalizeAddress(std::string_view query_value);

// The CGI request variables the relay reads (std::nullopt: absent).
struct RelayEnvironment {
  std::optional<std::string> query_string;
  std::optional<std::string> request_method;
  std::optional<std::string> range;  // HTTP_RANGE: the client's "Range" header
};

// The main body: reads QUERY_STRING, fetches, relays, writes the fallback page, logs a failure
// on `log`, and returns the exit code. An exception that escapes the fetch is reported on the
// output and gives 1.
// `settings` are the relay's, read once at start.
int RunRelayMain(const RelayEnvironment& environment, OutputWriter writer = WriteStandardOutput,
                 OutputWriter log = WriteStandardError,
                 const Settings::TRelaySettings& settings = {});
int RunRelayMain(const std::optional<std::string>& query_string,
                 OutputWriter writer = WriteStandardOutput, OutputWriter log = WriteStandardError);
