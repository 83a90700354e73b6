#pragma once
// Every header block, status and error page the relay writes. The Japanese texts are Shift-JIS
// bytes; this is the only file that holds them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Pages {

inline constexpr std::string_view kSignature = "---\r\nTarnwick 1.10";

// The CGI "Status" line for a code, with the reason phrase of our own table (never a server's
// text), e.g. "Status: 404 Not Found\r\n".
std::string StatusLine(int code);
// The standard reason phrase of a status code; a 4xx or 5xx code the table does not know gets the
// phrase of its class, any other unknown code an empty one.
std::string_view ReasonPhrase(int code);

// The header block of a relayed file or listing. Lines in this order: "Status" (when set), the
// type, then the length, range and file name lines when present, then the empty line.
struct FileHead {
  int status = 0;  // 0: no Status line, which a CGI host sends as 200
  std::string content_type;
  std::optional<int64_t> content_length;
  std::string content_range;  // "bytes N-M/T", or empty
  std::string file_name;      // the value of Content-Disposition, or empty for none
};
std::string HeaderBlock(const FileHead& head);

// The status of the pages that name no status of their own.
inline constexpr int kAddressErrorStatus = 400;
inline constexpr int kNothingRelayedStatus = 502;

// Written directly, line by line, each line ending in CR LF.
std::string AddressError();
// Also staged as the page of a file whose answer broke before its first byte; `status` is then
// that failure's (502 for a close, 504 for silence).
std::string NothingRelayed(std::string_view target_url, int status = kNothingRelayedStatus);

// Staged for the relay (no line end after the signature). Each carries the status it answers
// with.
std::string HttpInformationError(int status, std::string_view address,
                                 std::string_view result_text);
std::string HttpFileError(int status, std::string_view address, std::string_view result_text);
std::string FtpConnectError(int status, std::string_view decoded_address);
std::string FtpChangeDirectoryError(int status, std::string_view decoded_address);
std::string FtpListingError(int status, std::string_view decoded_address);
std::string FtpFileError(int status, std::string_view decoded_address);

inline constexpr std::string_view kFileType = "application/octet-stream";
// A listing is the server's text in the server's encoding: no charset is claimed for it.
inline constexpr std::string_view kListingType = "text/plain";

}  // namespace Pages
