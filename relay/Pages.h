#pragma once
// Every header block, status and error page the relay writes. The Japanese texts are Shift-JIS
// bytes; this is the only file that holds them, and the only one that holds their English
// counterparts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Pages {

inline constexpr std::string_view kSignature = "---\r\nTarnwick 1.10";

// The language of the pages a visitor reads (TARNWICK_PAGES).
enum class TLanguage { kJapanese, kEnglish };

// The CGI "Status" line for a code, with the reason phrase of our own table (never a server's
// text), e.g. "Status: 404 Not Found\r\n".
std::string StatusLine(int code);
// The standard reason phrase of a status code; a 4xx or 5xx code the table does not know gets the
// phrase of its class, any other unknown code an empty one.
std::string_view ReasonPhrase(int code);

// Every response carries the first line: a browser takes the type as given instead of guessing
// one (a text file read as a page). Every response but a relayed PDF carries the second: what the
// relay passes on is shown as a document of no origin, so it can neither run scripts nor reach
// the relay site's cookies and storage. A PDF goes without it because the browsers' PDF viewers
// refuse to run in a sandboxed document.
inline constexpr std::string_view kNoSniffLine = "X-Content-Type-Options: nosniff\r\n";
inline constexpr std::string_view kSandboxLine = "Content-Security-Policy: sandbox\r\n";
// The methods the relay answers; any other gets kMethodNotAllowedStatus with this line.
inline constexpr std::string_view kAllowLine = "Allow: GET, HEAD\r\n";

// True for a PDF's media type, whatever its letter case and parameters.
bool IsPdfType(std::string_view content_type);

// The header block of a relayed file or listing. Lines in this order: "Status" (when set), the
// type, then the length, range and file name lines when present, then the origin's validators
// and range support when known, the two lines above, and the empty line.
struct FileHead {
  int status = 0;  // 0: no Status line, which a CGI host sends as 200
  std::string content_type;
  std::optional<int64_t> content_length;
  std::string content_range;  // "bytes N-M/T", or empty
  std::string file_name;      // the value of Content-Disposition, or empty for none
  std::string last_modified;  // an HTTP date, or empty
  std::string etag;           // the origin's entity tag as it wrote it, or empty
  std::string accept_ranges;  // "bytes" (or what the origin said), or empty
};
std::string HeaderBlock(const FileHead& head);

// The status of the pages that name no status of their own.
inline constexpr int kAddressErrorStatus = 400;
inline constexpr int kNothingRelayedStatus = 502;
inline constexpr int kMethodNotAllowedStatus = 405;

enum class TPageKind {
  kAddress,             // no usable address
  kMethod,              // a method other than GET and HEAD
  kNothingRelayed,      // no byte of the file came
  kHttpInformation,     // the HEAD failed
  kHttpFile,            // the GET failed
  kFtpConnect,          // connecting or logging in failed
  kFtpChangeDirectory,  // the directory was refused
  kFtpListing,          // the listing failed
  kFtpFile,             // the size query or the retrieval failed
  kBusy,                // every request process stayed busy while the request waited
  kTooManyRequests,     // the client has as many requests under way as it may
};

// A failure page: its kind, status and facts, written in either language. A page converts to its
// Japanese bytes, the pages the relay has always written.
struct TPage {
  TPageKind kind;
  int status;
  std::string address;  // empty on the pages that name none
  std::string result;   // the result line of the HTTP pages (a status line, a refusal), or empty
  std::string content_range;  // "bytes */<size>" on a page for a range beyond the file, or empty
  int retry_after = 0;        // seconds for a "Retry-After" line, or 0 for none

  // The page's bytes. The English page says in words what went wrong where the Japanese one has
  // no result line or an empty one: `reason`, which must hold no secret.
  std::string Text(TLanguage language, std::string_view reason = {}) const;
  operator std::string() const { return Text(TLanguage::kJapanese); }
};
bool operator==(const std::string& bytes, const TPage& page);

// Written directly (they end with a line end after the signature).
TPage AddressError();
TPage MethodNotAllowed();
// The resident server's refusals under load, written by the server without running the relay.
TPage Busy(int retry_after_seconds);             // 503
TPage TooManyRequests(int retry_after_seconds);  // 429
// Also staged as the page of a file whose answer broke before its first byte; `status` is then
// that failure's (502 for a close, 504 for silence).
TPage NothingRelayed(std::string_view target_url, int status = kNothingRelayedStatus);

// Staged for the relay (no line end after the signature). Each carries the status it answers
// with.
TPage HttpInformationError(int status, std::string_view address, std::string_view result_text);
TPage HttpFileError(int status, std::string_view address, std::string_view result_text);
TPage FtpConnectError(int status, std::string_view decoded_address);
TPage FtpChangeDirectoryError(int status, std::string_view decoded_address);
TPage FtpListingError(int status, std::string_view decoded_address);
TPage FtpFileError(int status, std::string_view decoded_address);

inline constexpr std::string_view kFileType = "application/octet-stream";
// A listing is the server's text in the server's encoding: no charset is claimed for it.
inline constexpr std::string_view kListingType = "text/plain";

}  // namespace Pages
