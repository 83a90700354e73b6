/*
 * Builds the relay's CGI header blocks and failure pages as strings, without writing anything out
 * or keeping state. The factory functions fill a TPage with facts only; its text is made when Text
 * runs, or when the page is converted to a string or compared with one. Text looks up the layout
 * of the page's kind, puts the header block first, then the body in the chosen language, and ends
 * with a line end for some kinds. HeaderBlock does the separate job of writing the header lines of
 * a relayed file from a FileHead, sharing the status line and the fixed security lines with the
 * pages.
 */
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
constexpr std::string_view kMethodErrorTitle =  // リクエストメソッドエラー
    "\x83\x8A\x83\x4E\x83\x47\x83\x58\x83\x67\x83\x81\x83\x5C\x83\x62\x83\x68\x83\x47\x83"
    "\x89\x81\x5B";
constexpr std::string_view kBusyTitle =  // アクセス集中エラー
    "\x83\x41\x83\x4E\x83\x5A\x83\x58\x8F\x57\x92\x86\x83\x47\x83\x89\x81\x5B";
constexpr std::string_view kTooManyRequestsTitle =  // 同時リクエスト数超過エラー
    "\x93\xAF\x8E\x9E\x83\x8A\x83\x4E\x83\x47\x83\x58\x83\x67\x90\x94\x92\xB4\x89\xDF"
    "\x83\x47\x83\x89\x81\x5B";

// Saying which character set a page is in lets a browser show it instead of guessing.
constexpr std::string_view kJapaneseType = "Content-Type: text/plain; charset=Shift_JIS\r\n";
constexpr std::string_view kEnglishType = "Content-Type: text/plain; charset=UTF-8\r\n";

// Ties a page kind to its titles and to its ending. The titles are views of string literals, so a
// Layout can be copied or referred to without owning text.
struct Layout {
  TPageKind kind;
  std::string_view japanese_title;
  std::string_view english_title;
  bool direct;  // written directly: a line end follows the signature
};
// Needs one row for each TPageKind: a kind without a row would silently get the first row's titles
// and ending. Lookup goes by `kind`, so apart from that first row the order is free, and two kinds
// may share a title.
constexpr Layout kLayouts[] = {
    {TPageKind::kAddress, kAddressErrorTitle, "No address to relay", true},
    {TPageKind::kMethod, kMethodErrorTitle, "Method not allowed", true},
    {TPageKind::kNothingRelayed, kFileErrorTitle, "The file could not be fetched", true},
    {TPageKind::kHttpInformation, kInformationErrorTitle,
     "The file's information could not be fetched", false},
    {TPageKind::kHttpFile, kFileErrorTitle, "The file could not be fetched", false},
    {TPageKind::kFtpConnect, kConnectErrorTitle, "No connection or login to the server", false},
    {TPageKind::kFtpChangeDirectory, kChangeDirectoryErrorTitle,
     "The directory could not be opened", false},
    {TPageKind::kFtpListing, kListingErrorTitle, "The directory could not be listed", false},
    {TPageKind::kFtpFile, kFileErrorTitle, "The file could not be fetched", false},
    {TPageKind::kBusy, kBusyTitle, "The relay is busy", true},
    {TPageKind::kTooManyRequests, kTooManyRequestsTitle,
     "Too many requests at once from your address", true},
};

// The reference points into the constant table, so it stays valid for the whole run.
const Layout& LayoutOf(TPageKind kind) {
  for (const Layout& l : kLayouts)
    if (l.kind == kind) return l;
  // Reached just when a kind has no row; the page is then titled as an address error while its
  // status stays the caller's.
  return kLayouts[0];
}

struct Reason {
  int code;
  std::string_view phrase;
};
// Searched from the top by code, so gaps and order do not matter. There are no 3xx rows: such a
// code gets an empty phrase.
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

// The pieces are views, so the strings behind them must live until the call returns. Temporaries
// built inside the braced list do, since they last to the end of the full expression. Empty pieces
// add nothing, which lets callers switch a line off by passing "".
std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}

std::string PageHead(const TPage& page, TLanguage language) {
  // Optional lines are switched off by empty pieces: "Allow" appears just for the method page,
  // "Content-Range" needs its name, value and line end switched together, and "Retry-After" needs
  // a positive number of seconds. The last "\r\n" is the empty line that ends the header block, so
  // the body has to follow directly.
  return Join({StatusLine(page.status),
               language == TLanguage::kEnglish ? kEnglishType : kJapaneseType,
               page.kind == TPageKind::kMethod ? kAllowLine : "",
               page.content_range.empty() ? "" : "Content-Range: ", page.content_range,
               page.content_range.empty() ? "" : "\r\n",
               page.retry_after > 0 ? "Retry-After: " + std::to_string(page.retry_after) + "\r\n"
                                    : std::string(),
               kNoSniffLine, kSandboxLine, "\r\n"});
}

// The pages as they have always been: the title, the address (the HTTP pages with their result
// line), the signature.
std::string JapaneseBody(const TPage& page, const Layout& layout) {
  // The groups differ in which facts they show: refusals name no address, and only the two HTTP
  // kinds have a result line, which is written even when the result is empty.
  switch (page.kind) {
    case TPageKind::kAddress:
    case TPageKind::kMethod:
    case TPageKind::kBusy:
    case TPageKind::kTooManyRequests:
      return Join({layout.japanese_title, "\r\n", kSignature});
    // This kind writes "URL:" with no space after the colon, unlike the kinds below; anything that
    // compares page bytes depends on it.
    case TPageKind::kNothingRelayed:
      return Join({layout.japanese_title, "\r\nURL:", page.address, "\r\n", kSignature});
    case TPageKind::kHttpInformation:
    case TPageKind::kHttpFile:
      return Join({layout.japanese_title, "\r\nURL: ", page.address, "\r\n", kResultLabel,
                   page.result, "\r\n", kSignature});
    // Takes the four FTP kinds. A kind added to the enum without a case of its own also lands here
    // and prints its address.
    default:
      return Join({layout.japanese_title, "\r\nURL: ", page.address, "\r\n", kSignature});
  }
}

// The same facts in English, with the failure in words where the Japanese page is silent.
std::string EnglishBody(const TPage& page, const Layout& layout, std::string_view reason) {
  std::string out = Join({layout.english_title, "\r\n"});
  // The pages of a request refused as a whole name no address.
  if (page.kind != TPageKind::kAddress && page.kind != TPageKind::kMethod &&
      page.kind != TPageKind::kBusy && page.kind != TPageKind::kTooManyRequests)
    out += Join({"URL: ", page.address, "\r\n"});
  // The caller's reason wins over the page's stored result; with neither, the "Result:" line is
  // left out altogether. Both are views, of the caller's text or of the page's member, and are
  // used before either can go away.
  const std::string_view result = reason.empty() ? std::string_view(page.result) : reason;
  if (!result.empty()) out += Join({"Result: ", result, "\r\n"});
  // Ends without a line end, as the Japanese body does; Text adds one for the kinds that need it.
  return out + std::string(kSignature);
}

}  // namespace

// The view refers to a string literal, so callers may keep it.
std::string_view ReasonPhrase(int code) {
  for (const Reason& r : kReasons)
    if (r.code == code) return r.phrase;
  // A code the table does not know still tells its class.
  if (code >= 400 && code <= 499) return "Client Error";
  if (code >= 500 && code <= 599) return "Server Error";
  // Covers unknown codes below 400 or above 599; 302, for instance, gives an empty phrase.
  return {};
}

// With an empty phrase the space after the code stays, so 302 gives "Status: 302 \r\n". An
// unlisted 499 gives "Status: 499 Client Error\r\n".
std::string StatusLine(int code) {
  return "Status: " + std::to_string(code) + " " + std::string(ReasonPhrase(code)) + "\r\n";
}

// Appends the lines in a fixed order and leaves out each optional one whose field is unset. The
// type line is written even when `content_type` is empty.
std::string HeaderBlock(const FileHead& head) {
  std::string out;
  if (head.status != 0) out += StatusLine(head.status);
  out += Join({"Content-Type: ", head.content_type, "\r\n"});
  // Tests whether a length is present, not its value, so an empty file still gets "Content-Length:
  // 0".
  if (head.content_length)
    out += "Content-Length: " + std::to_string(*head.content_length) + "\r\n";
  if (!head.content_range.empty()) out += Join({"Content-Range: ", head.content_range, "\r\n"});
  if (!head.file_name.empty()) out += Join({"Content-Disposition: ", head.file_name, "\r\n"});
  if (!head.last_modified.empty()) out += Join({"Last-Modified: ", head.last_modified, "\r\n"});
  if (!head.etag.empty()) out += Join({"ETag: ", head.etag, "\r\n"});
  if (!head.accept_ranges.empty()) out += Join({"Accept-Ranges: ", head.accept_ranges, "\r\n"});
  out += kNoSniffLine;
  // Decided from the same type that was written above, so the sandbox line and the type the
  // browser sees cannot disagree.
  if (!IsPdfType(head.content_type)) out += kSandboxLine;
  out += "\r\n";
  return out;
}

// Compares just the part before the first ";", in lower case and without blanks: "Application/PDF
// ; x=1" becomes "application/pdf" and matches. Without a ";" `find` returns npos, and `substr`
// then takes the whole text.
bool IsPdfType(std::string_view content_type) {
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  std::string lower;
  for (const char c : media)
    if (c != ' ' && c != '\t') lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "application/pdf";
}

// The result is a complete response, header block included, ready to be written as it stands.
// `reason` reaches the English body alone; the Japanese one is built from the page's own fields.
std::string TPage::Text(TLanguage language, std::string_view reason) const {
  const Layout& layout = LayoutOf(kind);
  std::string out = PageHead(*this, language);
  out += language == TLanguage::kEnglish ? EnglishBody(*this, layout, reason)
                                         : JapaneseBody(*this, layout);
  // Depends on the kind and not on the language, so both versions of a page end alike.
  if (layout.direct) out += "\r\n";
  return out;
}

// Needed because the standard string comparison is a template, and template deduction does not
// look through TPage's conversion to a string. The page is rendered anew at each comparison.
bool operator==(const std::string& bytes, const TPage& page) {
  return bytes == page.Text(TLanguage::kJapanese);
}

// The factories fill TPage by position: kind, status, address, result, content range, retry
// seconds. Reordering the struct's fields would therefore put values in the wrong place, often
// without a compile error as three of them are strings. Fields left off the end keep their
// defaults.
TPage AddressError() {
  return {TPageKind::kAddress, kAddressErrorStatus, "", "", ""};
}
TPage MethodNotAllowed() {
  return {TPageKind::kMethod, kMethodNotAllowedStatus, "", "", ""};
}
// Zero or negative seconds give a page without a "Retry-After" line.
TPage Busy(int retry_after_seconds) {
  return {TPageKind::kBusy, 503, "", "", "", retry_after_seconds};
}
TPage TooManyRequests(int retry_after_seconds) {
  return {TPageKind::kTooManyRequests, 429, "", "", "", retry_after_seconds};
}
// Copies the address into the page, so the caller's buffer may go away before the page is
// rendered.
TPage NothingRelayed(std::string_view target_url, int status) {
  return {TPageKind::kNothingRelayed, status, std::string(target_url), "", ""};
}
// The result text is kept apart from the address because the two languages treat it differently:
// the Japanese page shows it as given, while the English one lets a `reason` replace it.
TPage HttpInformationError(int status, std::string_view address, std::string_view result_text) {
  return {TPageKind::kHttpInformation, status, std::string(address), std::string(result_text), ""};
}
TPage HttpFileError(int status, std::string_view address, std::string_view result_text) {
  return {TPageKind::kHttpFile, status, std::string(address), std::string(result_text), ""};
}
// The FTP pages store no result, so their English version has a "Result:" line just when Text is
// given a reason. As with the other factories the content range is left empty; a caller that wants
// that line sets the field on the returned page.
TPage FtpConnectError(int status, std::string_view a) {
  return {TPageKind::kFtpConnect, status, std::string(a), "", ""};
}
TPage FtpChangeDirectoryError(int status, std::string_view a) {
  return {TPageKind::kFtpChangeDirectory, status, std::string(a), "", ""};
}
TPage FtpListingError(int status, std::string_view a) {
  return {TPageKind::kFtpListing, status, std::string(a), "", ""};
}
TPage FtpFileError(int status, std::string_view a) {
  return {TPageKind::kFtpFile, status, std::string(a), "", ""};
}

}  // namespace Pages
