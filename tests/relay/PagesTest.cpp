// Every page byte for byte: the Shift-JIS titles are checked against their hexadecimal bytes.
#include <gtest/gtest.h>

#include <sstream>

#include "relay/Pages.h"

namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  unsigned byte;
  while (in >> std::hex >> byte) out += static_cast<char>(byte);
  return out;
}

const std::string kUrlError = Hex("82 74 82 71 82 6B 8E F3 82 AF 93 6E 82 B5 83 47 83 89 81 5B");
const std::string kFileError = Hex("83 74 83 40 83 43 83 8B 8E E6 93 BE 83 47 83 89 81 5B");
const std::string kInfoError =
    Hex("83 74 83 40 83 43 83 8B 8F EE 95 F1 8E E6 93 BE 83 47 83 89 81 5B");
const std::string kConnectError = Hex("83 54 81 5B 83 6F 90 DA 91 B1 83 47 83 89 81 5B");
const std::string kCwdError =
    Hex("83 66 83 42 83 8C 83 4E 83 67 83 8A 88 DA 93 AE 83 47 83 89 81 5B");
const std::string kListError =
    Hex("83 66 83 42 83 8C 83 4E 83 67 83 8A 8E E6 93 BE 83 47 83 89 81 5B");
const std::string kResult = Hex("8C 8B 89 CA 3A 20");

TEST(Pages, TitlesHaveTheirShiftJisLengths) {
  EXPECT_EQ(kUrlError.size(), 20u);
  EXPECT_EQ(kFileError.size(), 18u);
  EXPECT_EQ(kInfoError.size(), 22u);
  EXPECT_EQ(kConnectError.size(), 16u);
  EXPECT_EQ(kCwdError.size(), 22u);
  EXPECT_EQ(kListError.size(), 22u);
}

TEST(Pages, EveryLayoutByteForByte) {
  const std::string sig = "---\r\nTarnwick 1.10";
  const std::string page = "Content-Type: text/plain; charset=Shift_JIS\r\n\r\n";
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  } cases[] = {
      {"address error", Pages::AddressError(),
       "Status: 400 Bad Request\r\n" + page + kUrlError + "\r\n" + sig + "\r\n"},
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
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(Pages, HeaderBlocksKeepTheirLineOrder) {
  Pages::FileHead full{206, "video/mp4", 5000000000LL, "bytes 10-5000000009/6000000000",
                       "inline; filename=\"a.mp4\""};
  Pages::FileHead bare{0, "", std::nullopt, "", ""};
  EXPECT_EQ(Pages::HeaderBlock(full),
            "Status: 206 Partial Content\r\nContent-Type: video/mp4\r\n"
            "Content-Length: 5000000000\r\nContent-Range: bytes 10-5000000009/6000000000\r\n"
            "Content-Disposition: inline; filename=\"a.mp4\"\r\n\r\n");
  EXPECT_EQ(Pages::HeaderBlock(bare), "Content-Type: \r\n\r\n");
}

TEST(Pages, StatusLinesUseOurOwnReasonPhrases) {
  EXPECT_EQ(Pages::StatusLine(404), "Status: 404 Not Found\r\n");
  EXPECT_EQ(Pages::StatusLine(416), "Status: 416 Range Not Satisfiable\r\n");
  EXPECT_EQ(Pages::StatusLine(599), "Status: 599 Server Error\r\n");
  EXPECT_EQ(Pages::StatusLine(499), "Status: 499 Client Error\r\n");
}

}  // namespace
