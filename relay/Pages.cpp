#include "relay/Pages.h"

#include <cstdint>

namespace Pages {

namespace {

// Shift-JIS (code page 932) bytes of the page titles.
constexpr std::string_view kAddressErrorTitle =  // ＵＲＬ受け渡しエラー
    "\x82\x74\x82\x71\x82\x6B\x8E\xF3\x82\xAF\x93\x6E\x82\xB5\x83\x47\x83\x89\x81\x5B";
constexpr std::string_view kFileErrorTitle =  // ファイル取得エラー
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x8E\xE6\x93\xBE\x83\x47\x83\x89\x81\x5B";
constexpr std::string_view kInformationErrorTitle =  // ファイル情報取得エラー
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x8F\xEE\x95\xF1\x8E\xE6\x93\xBE\x83\x47\x83\x89\x81\x5B";
constexpr std::string_view kConnectErrorTitle =  // サーバ接続エラー
    "\x83\x54\x81\x5B\x83\x6F\x90\xDA\x91\xB1\x83\x47\x83\x89\x81\x5B";
constexpr std::string_view kChangeDirectoryErrorTitle =  // ディレクトリ移動エラー
    "\x83\x66\x83\x42\x83\x8C\x83\x4E\x83\x67\x83\x8A\x88\xDA\x93\xAE\x83\x47\x83\x89\x81\x5B";
constexpr std::string_view kListingErrorTitle =  // ディレクトリ取得エラー
    "\x83\x66\x83\x42\x83\x8C\x83\x4E\x83\x67\x83\x8A\x8E\xE6\x93\xBE\x83\x47\x83\x89\x81\x5B";
constexpr std::string_view kResultLabel = "\x8C\x8B\x89\xCA\x3A\x20";  // 結果:

constexpr std::string_view kTextHeader = "Content-Type: text/plain\r\n\r\n";

std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}

std::string HttpError(std::string_view title, std::string_view address, std::string_view result) {
  return Join(
      {kTextHeader, title, "\r\nURL: ", address, "\r\n", kResultLabel, result, "\r\n", kSignature});
}

std::string FtpError(std::string_view title, std::string_view address) {
  return Join({kTextHeader, title, "\r\nURL: ", address, "\r\n", kSignature});
}

}  // namespace

std::string AddressError() {
  return Join(
      {"Content-Type: text/plain\r\n", "\r\n", kAddressErrorTitle, "\r\n", kSignature, "\r\n"});
}

std::string NothingRelayed(std::string_view target_url) {
  return Join({"Content-Type: text/plain\r\n", "\r\n", kFileErrorTitle, "\r\n", "URL:", target_url,
               "\r\n", kSignature, "\r\n"});
}

std::string HttpHeaderBlock(std::string_view content_type) {
  return Join({"Content-Type: ", content_type, "\r\n\r\n"});
}

std::string HttpInformationError(std::string_view address, std::string_view result_text) {
  return HttpError(kInformationErrorTitle, address, result_text);
}

std::string HttpFileError(std::string_view address, std::string_view result_text) {
  return HttpError(kFileErrorTitle, address, result_text);
}

std::string FtpLengthHeader(int64_t size) {
  return "Content-Length: " + std::to_string(size) + "\r\n\r\n";
}

std::string FtpConnectError(std::string_view a) {
  return FtpError(kConnectErrorTitle, a);
}
std::string FtpChangeDirectoryError(std::string_view a) {
  return FtpError(kChangeDirectoryErrorTitle, a);
}
std::string FtpListingError(std::string_view a) {
  return FtpError(kListingErrorTitle, a);
}
std::string FtpFileError(std::string_view a) {
  return FtpError(kFileErrorTitle, a);
}

}  // namespace Pages
