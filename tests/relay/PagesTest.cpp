// Every page byte for byte, in both languages: the Shift-JIS titles are written here as the
// hexadecimal bytes they must be, and every page the code builds is compared with them.
#include <gtest/gtest.h>

#include <sstream>

#include "relay/Pages.h"
#include "relay/Request.h"

namespace {

// Turns text such as "82 74" into the two bytes 0x82 and 0x74. Reading stops at the end of the
// text or at the first token that is not hexadecimal, without an error, so a typing slip in a
// constant gives a shorter string and shows up only as a failed comparison.
std::string Hex(std::string_view hex) {
  std::string out;
  // The braces matter: with parentheses this line would declare a function named in. The stream
  // keeps a copy of the text of its own.
  std::istringstream in{std::string(hex)};
  // A whole integer and not a character type, because >> into a character would take one digit as
  // it stands instead of parsing a hexadecimal number.
  unsigned byte;
  while (in >> std::hex >> byte) out += static_cast<char>(byte);
  return out;
}

// The titles carry no line end; the expected texts add it. They are bytes and not literals so that
// the encoding of this source file cannot change what is compared. Hex must be defined above them,
// since they are built from it when the program starts.
const std::string kUrlError = Hex("82 74 82 71 82 6B 8E F3 82 AF 93 6E 82 B5 83 47 83 89 81 5B");
// Three layouts share this title: nothing relayed, the HTTP file error and the FTP file error. A
// change to it has to hold for all three.
const std::string kFileError = Hex("83 74 83 40 83 43 83 8B 8E E6 93 BE 83 47 83 89 81 5B");
const std::string kInfoError =
    Hex("83 74 83 40 83 43 83 8B 8F EE 95 F1 8E E6 93 BE 83 47 83 89 81 5B");
const std::string kConnectError = Hex("83 54 81 5B 83 6F 90 DA 91 B1 83 47 83 89 81 5B");
const std::string kCwdError =
    Hex("83 66 83 42 83 8C 83 4E 83 67 83 8A 88 DA 93 AE 83 47 83 89 81 5B");
const std::string kListError =
    Hex("83 66 83 42 83 8C 83 4E 83 67 83 8A 8E E6 93 BE 83 47 83 89 81 5B");
// A label and not a title: the result follows on the same line. With an empty result the label
// still stands, and its line ends right after it.
const std::string kResult = Hex("8C 8B 89 CA 3A 20");
const std::string kMethodError =  // リクエストメソッドエラー
    Hex("83 8A 83 4E 83 47 83 58 83 67 83 81 83 5C 83 62 83 68 83 47 83 89 81 5B");

const std::string kBusyError =  // アクセス集中エラー
    Hex("83 41 83 4E 83 5A 83 58 8F 57 92 86 83 47 83 89 81 5B");
const std::string kTooManyError =  // 同時リクエスト数超過エラー
    Hex("93 AF 8E 9E 83 8A 83 4E 83 47 83 58 83 67 90 94 92 B4 89 DF 83 47 83 89 81 5B");

// What follows the type line of every page and file: no guessing of the type, no scripts.
const std::string kGuards =
    "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";

// The layouts differ in small ways that are held on purpose. The address, method, nothing relayed,
// busy and too many requests pages end with CR LF after the signature, the others end with the
// signature itself. Only the nothing relayed page writes "URL:" without a space after it.
TEST(Pages, EveryLayoutByteForByte) {
  // The signature's text is written out here and again in the test of the English pages, so a
  // change to it has to be made in both.
  const std::string sig = "---\r\nTarnwick 1.10";
  // The header from the type line down to the empty line that ends it. The 405, 503 and 429 rows
  // cannot use it and spell theirs out, because "Allow" or "Retry-After" stands between the type
  // line and the guards.
  const std::string page = "Content-Type: text/plain; charset=Shift_JIS\r\n" + kGuards + "\r\n";
  struct Case {
    const char* name;
    // Filled straight from a page builder with no language named, which gives the Shift_JIS text;
    // the English test has to ask for its language.
    std::string actual;
    std::string expected;
  } cases[] = {
      {"address error", Pages::AddressError(),
       "Status: 400 Bad Request\r\n" + page + kUrlError + "\r\n" + sig + "\r\n"},
      {"method not allowed", Pages::MethodNotAllowed(),
       "Status: 405 Method Not Allowed\r\nContent-Type: text/plain; charset=Shift_JIS\r\n"
       "Allow: GET, HEAD\r\n" +
           kGuards + "\r\n" + kMethodError + "\r\n" + sig + "\r\n"},
      {"nothing relayed", Pages::NothingRelayed("http://h/x"),
       "Status: 502 Bad Gateway\r\n" + page + kFileError + "\r\nURL:http://h/x\r\n" + sig + "\r\n"},
      {"http information error", Pages::HttpInformationError(404, "http://h/x", "404 Not Found"),
       "Status: 404 Not Found\r\n" + page + kInfoError + "\r\nURL: http://h/x\r\n" + kResult +
           "404 Not Found\r\n" + sig},
      {"http information error, no result", Pages::HttpInformationError(502, "http://h/x", ""),
       "Status: 502 Bad Gateway\r\n" + page + kInfoError + "\r\nURL: http://h/x\r\n" + kResult +
           "\r\n" + sig},
      {"http file error", Pages::HttpFileError(500, "http://h/x", "500 Oops"),
       "Status: 500 Internal Server Error\r\n" + page + kFileError + "\r\nURL: http://h/x\r\n" +
           kResult + "500 Oops\r\n" + sig},
      {"ftp connect error", Pages::FtpConnectError(504, "ftp://h/a b"),
       "Status: 504 Gateway Timeout\r\n" + page + kConnectError + "\r\nURL: ftp://h/a b\r\n" + sig},
      {"ftp cwd error", Pages::FtpChangeDirectoryError(404, "ftp://h/d/"),
       "Status: 404 Not Found\r\n" + page + kCwdError + "\r\nURL: ftp://h/d/\r\n" + sig},
      {"ftp listing error", Pages::FtpListingError(502, "ftp://h/d/"),
       "Status: 502 Bad Gateway\r\n" + page + kListError + "\r\nURL: ftp://h/d/\r\n" + sig},
      {"ftp file error", Pages::FtpFileError(416, "ftp://h/f"),
       "Status: 416 Range Not Satisfiable\r\n" + page + kFileError + "\r\nURL: ftp://h/f\r\n" +
           sig},
      {"busy", Pages::Busy(10),
       "Status: 503 Service Unavailable\r\nContent-Type: text/plain; charset=Shift_JIS\r\n"
       "Retry-After: 10\r\n" +
           kGuards + "\r\n" + kBusyError + "\r\n" + sig + "\r\n"},
      {"too many requests", Pages::TooManyRequests(1),
       "Status: 429 Too Many Requests\r\nContent-Type: text/plain; charset=Shift_JIS\r\n"
       "Retry-After: 1\r\n" +
           kGuards + "\r\n" + kTooManyError + "\r\n" + sig + "\r\n"},
  };
  // EXPECT and not ASSERT, so one wrong layout does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Three heads, from nearly full to bare, show which lines drop out when a field is empty and that
// the guards close the block each time.
TEST(Pages, HeaderBlocksKeepTheirLineOrder) {
  // The fields go by position: status, type, length, range, disposition, last change, entity tag,
  // range support. The length is beyond 32 bits and agrees with the range: 5000000009 - 10 + 1 =
  // 5000000000.
  Pages::FileHead full{206,
                       "video/mp4",
                       5000000000LL,
                       "bytes 10-5000000009/6000000000",
                       "inline; filename=\"a.mp4\"",
                       "",
                       "",
                       ""};
  // Status 0 means no "Status" line, and an unset length means no "Content-Length" line.
  Pages::FileHead bare{0, "", std::nullopt, "", "", "", "", ""};
  EXPECT_EQ(Pages::HeaderBlock(full),
            "Status: 206 Partial Content\r\nContent-Type: video/mp4\r\n"
            "Content-Length: 5000000000\r\nContent-Range: bytes 10-5000000009/6000000000\r\n"
            "Content-Disposition: inline; filename=\"a.mp4\"\r\n" +
                kGuards + "\r\n");
  // The type line is the exception among the empty fields: it is written even when there is no
  // type to put in it.
  EXPECT_EQ(Pages::HeaderBlock(bare), "Content-Type: \r\n" + kGuards + "\r\n");
  // The validators and the range support come after the lines that were always there.
  Pages::FileHead validated{0,        "a/b",  3, "", "", "Tue, 01 Dec 2026 10:00:00 GMT",
                            "\"v1\"", "bytes"};
  // The entity tag is handed over with its quotes and comes out unchanged. The empty range and
  // disposition leave no line between the length and the validators.
  EXPECT_EQ(Pages::HeaderBlock(validated),
            "Content-Type: a/b\r\nContent-Length: 3\r\n"
            "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\nETag: \"v1\"\r\n"
            "Accept-Ranges: bytes\r\n" +
                kGuards + "\r\n");
}

// A relayed PDF alone goes without the sandbox, which would keep the browsers' PDF viewers from
// showing it; every other type, a page or a listing keeps it.
TEST(Pages, OnlyAPdfLeavesTheSandbox) {
  // The type is compared without regard to case, leading spaces or parameters, but as a whole:
  // "application/pdfx" begins like a PDF's type and still keeps the sandbox, and so does an empty
  // type.
  const struct {
    const char* type;
    bool sandboxed;
  } cases[] = {
      {"application/pdf", false},
      {"Application/PDF; charset=x", false},
      {" application/pdf", false},
      {"text/html", true},
      {"image/svg+xml", true},
      {"application/pdfx", true},
      {"", true},
      {"application/octet-stream", true},
  };
  for (const auto& c : cases) {
    const std::string block = Pages::HeaderBlock({0, c.type, 1, "", "", "", "", ""});
    // Checked for the PDF rows too: they lose only the sandbox, not the rule against guessing the
    // type.
    EXPECT_NE(block.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << c.type;
    // Compares presence with expectation, so a sandbox line that is missing fails as well as one
    // that should not be there.
    EXPECT_EQ(block.find("Content-Security-Policy: sandbox\r\n") != std::string::npos, c.sandboxed)
        << c.type;
  }
}

// The English pages: the same status and facts, UTF-8, and the failure in words wherever the
// Japanese page has no result or an empty one; an origin's status line stays the result where
// nothing better is known.
TEST(Pages, EnglishPagesSayWhatWentWrong) {
  // The same signature as on the Japanese pages; the language changes the words above it, not this
  // part.
  const std::string sig = "---\r\nTarnwick 1.10";
  const std::string page = "Content-Type: text/plain; charset=UTF-8\r\n" + kGuards + "\r\n";
  // Asks a page for its English text, with the reason known to the caller. In the rows below, a
  // 404 page with "404 Not Found" and an empty reason shows the origin's line, while a 502 page
  // with an empty result shows "Connection refused. (10061)" from the reason.
  const auto english = [](const Pages::TPage& p, std::string_view reason) {
    return p.Text(Pages::TLanguage::kEnglish, reason);
  };
  // Each page ends as its Japanese counterpart does, with or without CR LF after the signature.
  // The nothing relayed page differs inside: here it has a space after "URL:" and a result line.
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  } cases[] = {
      {"address error", english(Pages::AddressError(), "QUERY_STRING is unset or empty"),
       "Status: 400 Bad Request\r\n" + page +
           "No address to relay\r\nResult: QUERY_STRING is unset or empty\r\n" + sig + "\r\n"},
      {"method", english(Pages::MethodNotAllowed(), "method POST is not relayed"),
       "Status: 405 Method Not Allowed\r\nContent-Type: text/plain; charset=UTF-8\r\n"
       "Allow: GET, HEAD\r\n" +
           kGuards + "\r\nMethod not allowed\r\nResult: method POST is not relayed\r\n" + sig +
           "\r\n"},
      {"nothing relayed",
       english(Pages::NothingRelayed("http://h/x", 504), "Connection timed out."),
       "Status: 504 Gateway Timeout\r\n" + page +
           "The file could not be fetched\r\nURL: http://h/x\r\nResult: Connection timed out.\r\n" +
           sig + "\r\n"},
      {"origin status",
       english(Pages::HttpInformationError(404, "http://h/x", "404 Not Found"), ""),
       "Status: 404 Not Found\r\n" + page +
           "The file's information could not be fetched\r\nURL: http://h/x\r\n"
           "Result: 404 Not Found\r\n" +
           sig},
      {"refused connection",
       english(Pages::HttpInformationError(502, "http://h/x", ""), "Connection refused. (10061)"),
       "Status: 502 Bad Gateway\r\n" + page +
           "The file's information could not be fetched\r\nURL: http://h/x\r\n"
           "Result: Connection refused. (10061)\r\n" +
           sig},
      {"file", english(Pages::HttpFileError(500, "http://h/x", "500 Oops"), "500 Oops"),
       "Status: 500 Internal Server Error\r\n" + page +
           "The file could not be fetched\r\nURL: http://h/x\r\nResult: 500 Oops\r\n" + sig},
      {"ftp connect", english(Pages::FtpConnectError(502, "ftp://h/f"), "530 Login incorrect."),
       "Status: 502 Bad Gateway\r\n" + page +
           "No connection or login to the server\r\nURL: ftp://h/f\r\n"
           "Result: 530 Login incorrect.\r\n" +
           sig},
      {"ftp cwd", english(Pages::FtpChangeDirectoryError(404, "ftp://h/d/"), "550 No such dir"),
       "Status: 404 Not Found\r\n" + page +
           "The directory could not be opened\r\nURL: ftp://h/d/\r\nResult: 550 No such dir\r\n" +
           sig},
      {"ftp listing", english(Pages::FtpListingError(502, "ftp://h/d/"), "425 No data"),
       "Status: 502 Bad Gateway\r\n" + page +
           "The directory could not be listed\r\nURL: ftp://h/d/\r\nResult: 425 No data\r\n" + sig},
      {"ftp file", english(Pages::FtpFileError(404, "ftp://h/f"), "550 No such file"),
       "Status: 404 Not Found\r\n" + page +
           "The file could not be fetched\r\nURL: ftp://h/f\r\nResult: 550 No such file\r\n" + sig},
      {"busy", english(Pages::Busy(5), "all busy"),
       "Status: 503 Service Unavailable\r\nContent-Type: text/plain; charset=UTF-8\r\n"
       "Retry-After: 5\r\n" +
           kGuards + "\r\nThe relay is busy\r\nResult: all busy\r\n" + sig + "\r\n"},
      {"too many requests", english(Pages::TooManyRequests(5), "yours are under way"),
       "Status: 429 Too Many Requests\r\nContent-Type: text/plain; charset=UTF-8\r\n"
       "Retry-After: 5\r\n" +
           kGuards +
           "\r\nToo many requests at once from your address\r\nResult: yours are under way\r\n" +
           sig + "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// TARNWICK_PAGES=auto: the visitor's weights decide; Japanese must be preferred to win.
TEST(Pages, AcceptLanguagePicksThePages) {
  using Pages::TLanguage;
  // A language without a weight counts as 1, and a region counts for its language. So
  // "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7" weighs Japanese 1 against English 0.8. In "*;q=0.5,
  // en;q=0.2" Japanese takes the star's 0.5 and beats the 0.2 that English was given by name.
  const struct {
    // Optional, to tell a header that was not sent from an empty one. Both give Japanese, whereas
    // a header that names only other languages, such as "fr", gives English.
    std::optional<std::string> header;
    TLanguage expected;
  } cases[] = {
      {std::nullopt, TLanguage::kJapanese},
      {"", TLanguage::kJapanese},
      {"ja", TLanguage::kJapanese},
      {"en", TLanguage::kEnglish},
      {"ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", TLanguage::kJapanese},
      {"en-US,en;q=0.9,ja;q=0.8", TLanguage::kEnglish},
      {"ja;q=0.5, en;q=0.8", TLanguage::kEnglish},
      {"EN;q=0.1, JA-jp;q=0.2", TLanguage::kJapanese},
      {"ja;q=0.5, en;q=0.5", TLanguage::kEnglish},  // a tie is no preference
      {"fr", TLanguage::kEnglish},                  // neither named: both weigh 0
      {"fr, ja;q=0.1", TLanguage::kJapanese},
      {"ja;q=0", TLanguage::kEnglish},
      {"*;q=0.5, en;q=0.2", TLanguage::kJapanese},  // "*" stands for the languages not named
      {"jav, enx", TLanguage::kEnglish},            // other languages, not Japanese or English
      {"ja;q=2, en;q=0.1", TLanguage::kEnglish},    // an unreadable weight says nothing
      {"ja;q=1.000", TLanguage::kJapanese},
  };
  // An unset header is shown as "(none)" in a failure, so it cannot be mistaken for the row with
  // the empty header.
  for (const auto& c : cases)
    EXPECT_EQ(PreferredLanguage(c.header), c.expected) << c.header.value_or("(none)");
}

// The phrase comes from the number alone. That is why the 500 page built above from an origin's
// "500 Oops" has "Internal Server Error" in its status line and the origin's words only in its
// result.
TEST(Pages, StatusLinesUseOurOwnReasonPhrases) {
  EXPECT_EQ(Pages::StatusLine(404), "Status: 404 Not Found\r\n");
  EXPECT_EQ(Pages::StatusLine(416), "Status: 416 Range Not Satisfiable\r\n");
  // A code without a phrase of its own takes one from its class: 599 is named as a server error,
  // and 499 below as a client error, each keeping its number.
  EXPECT_EQ(Pages::StatusLine(599), "Status: 599 Server Error\r\n");
  EXPECT_EQ(Pages::StatusLine(499), "Status: 499 Client Error\r\n");
}

}  // namespace
