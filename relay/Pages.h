#pragma once
// Every header block and error page the relay writes. The Japanese texts are Shift-JIS bytes;
// this is the only file that holds them.
#include <string>
#include <string_view>

namespace Pages {

inline constexpr std::string_view kSignature = "---\r\nTarnwick 1.10";

// Written directly, line by line, each line ending in CR LF.
std::string AddressError();
std::string NothingRelayed(std::string_view target_url);

// Staged for the relay (no line end after the signature).
std::string HttpHeaderBlock(std::string_view content_type);
std::string HttpInformationError(std::string_view address, std::string_view result_text);
std::string HttpFileError(std::string_view address, std::string_view result_text);
inline constexpr std::string_view kFtpFileHeader = "Content-Type: application/octet-stream\r\n";
std::string FtpLengthHeader(int64_t size);
// Ends the header block of a file whose size the server would not tell.
inline constexpr std::string_view kFtpUnknownLengthHeader = "\r\n";
inline constexpr std::string_view kFtpListingHeader = "Content-Type: text/plain\r\n\r\n";
std::string FtpConnectError(std::string_view decoded_address);
std::string FtpChangeDirectoryError(std::string_view decoded_address);
std::string FtpListingError(std::string_view decoded_address);
std::string FtpFileError(std::string_view decoded_address);

}  // namespace Pages
