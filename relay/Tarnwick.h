#pragma once
// The relay's one object: it owns the HTTP and FTP clients, the idle hook and the staging stream,
// and turns the clients' work events into output. Whatever the clients or the fetch procedures
// put into the staging stream goes to standard output at the next work event, so a file flows
// through while it is being received and memory stays bounded by one receive block.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ftp/IdFTP.h"
#include "http/IdHTTP.h"
#include "rtl/Classes.h"
#include "rtl/Component.h"
#include "sockets/IdAntiFreeze.h"
#include "transport/IdTLSIntercept.h"

// Where relayed bytes go: writes up to `count` bytes and returns how many the system accepted,
// or -1 with errno set. The program writes to standard output.
using OutputWriter = std::function<ssize_t(const char* data, size_t count)>;
ssize_t WriteStandardOutput(const char* data, size_t count);

// Writes all of `data` through `writer`, retrying partial writes; raises EInOutError on a failed
// write. `written` grows by exactly what the system accepted, also when it fails part way.
void WriteAll(const OutputWriter& writer, std::string_view data, int64_t& written);

class TMyTransfer : public TComponent {
 public:
  explicit TMyTransfer(TComponent* owner = nullptr, OutputWriter writer = WriteStandardOutput);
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

  // Appends a header block or page to the staging stream, up to its first NUL byte.
  void stage_text(std::string_view text);

 private:
  void http_get(const std::string& address, int redirect_depth);

  OutputWriter writer_;
  // Set once the output has failed: every later relay fails the same way instead of writing.
  std::optional<std::string> output_error_;
};

// Decodes %XX escapes in place, in one pass; see the implementation for odd escapes.
void percent_decode(std::string& s);

// The address from QUERY_STRING's value: trimmed, and reversed unless it begins with "http://",
// "https://" or "ftp://" in any letter case.
std::string NormalizeAddress(std::string_view query_value);

// The main body: reads QUERY_STRING (std::nullopt: absent), fetches, relays, writes the fallback
// page, and returns the exit code. An exception that escapes the fetch is reported on the output
// and gives 1.
int RunRelayMain(const std::optional<std::string>& query_string,
                 OutputWriter writer = WriteStandardOutput);
