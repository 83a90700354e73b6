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

// The pages are Shift-JIS: saying so lets a browser show them instead of guessing.
constexpr std::string_view kPageType = "Content-Type: text/plain; charset=Shift_JIS\r\n";

struct Reason {
  int code;
  std::string_view phrase;
};
constexpr Reason kReasons[] = {
    {200, "OK"},
    {206, "Partial Content"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}

std::string PageHead(int status) {
  return Join({StatusLine(status), kPageType, "\r\n"});
}

std::string HttpError(int status, std::string_view title, std::string_view address,
                      std::string_view result) {
  return Join({PageHead(status), title, "\r\nURL: ", address, "\r\n", kResultLabel, result, "\r\n",
               kSignature});
}

std::string FtpError(int status, std::string_view title, std::string_view address) {
  return Join({PageHead(status), title, "\r\nURL: ", address, "\r\n", kSignature});
}

}  // namespace

std::string_view ReasonPhrase(int code) {
  for (const Reason& r : kReasons)
    if (r.code == code) return r.phrase;
  // A code the table does not know still tells its class.
  if (code >= 400 && code <= 499) return "Client Error";
  if (code >= 500 && code <= 599) return "Server Error";
  return {};
}

std::string StatusLine(int code) {
  return "Status: " + std::to_string(code) + " " + std::string(ReasonPhrase(code)) + "\r\n";
}

std::string HeaderBlock(const FileHead& head) {
  std::string out;
  if (head.status != 0) out += StatusLine(head.status);
  out += Join({"Content-Type: ", head.content_type, "\r\n"});
  if (head.content_length)
    out += "Content-Length: " + std::to_string(*head.content_length) + "\r\n";
  if (!head.content_range.empty()) out += Join({"Content-Range: ", head.content_range, "\r\n"});
  if (!head.file_name.empty()) out += Join({"Content-Disposition: ", head.file_name, "\r\n"});
  out += "\r\n";
  return out;
}

std::string AddressError() {
  return Join({StatusLine(kAddressErrorStatus), kPageType, "\r\n", kAddressErrorTitle, "\r\n",
               kSignature, "\r\n"});
}

std::string NothingRelayed(std::string_view target_url, int status) {
  return Join({StatusLine(status), kPageType, "\r\n", kFileErrorTitle, "\r\n", "URL:", target_url,
               "\r\n", kSignature, "\r\n"});
}

std::string HttpInformationError(int status, std::string_view address,
                                 std::string_view result_text) {
  return HttpError(status, kInformationErrorTitle, address, result_text);
}

std::string HttpFileError(int status, std::string_view address, std::string_view result_text) {
  return HttpError(status, kFileErrorTitle, address, result_text);
}

std::string FtpConnectError(int status, std::string_view a) {
  return FtpError(status, kConnectErrorTitle, a);
}
std::string FtpChangeDirectoryError(int status, std::string_view a) {
  return FtpError(status, kChangeDirectoryErrorTitle, a);
}
std::string FtpListingError(int status, std::string_view a) {
  return FtpError(status, kListingErrorTitle, a);
}
std::string FtpFileError(int status, std::string_view a) {
  return FtpError(status, kFileErrorTitle, a);
}

}  // namespace Pages
