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
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  } cases[] = {
      {"address error", Pages::AddressError(),
       "Content-Type: text/plain\r\n\r\n" + kUrlError + "\r\n" + sig + "\r\n"},
      {"nothing relayed", Pages::NothingRelayed("http://h/x"),
       "Content-Type: text/plain\r\n\r\n" + kFileError + "\r\nURL:http://h/x\r\n" + sig + "\r\n"},
      {"http header", Pages::HttpHeaderBlock("text/html"), "Content-Type: text/html\r\n\r\n"},
      {"http header, no type", Pages::HttpHeaderBlock(""), "Content-Type: \r\n\r\n"},
      {"http information error", Pages::HttpInformationError("http://h/x", "404 Not Found"),
       "Content-Type: text/plain\r\n\r\n" + kInfoError + "\r\nURL: http://h/x\r\n" + kResult +
           "404 Not Found\r\n" + sig},
      {"http information error, no result", Pages::HttpInformationError("http://h/x", ""),
       "Content-Type: text/plain\r\n\r\n" + kInfoError + "\r\nURL: http://h/x\r\n" + kResult +
           "\r\n" + sig},
      {"http file error", Pages::HttpFileError("http://h/x", "500 Oops"),
       "Content-Type: text/plain\r\n\r\n" + kFileError + "\r\nURL: http://h/x\r\n" + kResult +
           "500 Oops\r\n" + sig},
      {"ftp length", Pages::FtpLengthHeader(5000000000LL), "Content-Length: 5000000000\r\n\r\n"},
      {"ftp connect error", Pages::FtpConnectError("ftp://h/a b"),
       "Content-Type: text/plain\r\n\r\n" + kConnectError + "\r\nURL: ftp://h/a b\r\n" + sig},
      {"ftp cwd error", Pages::FtpChangeDirectoryError("ftp://h/d/"),
       "Content-Type: text/plain\r\n\r\n" + kCwdError + "\r\nURL: ftp://h/d/\r\n" + sig},
      {"ftp listing error", Pages::FtpListingError("ftp://h/d/"),
       "Content-Type: text/plain\r\n\r\n" + kListError + "\r\nURL: ftp://h/d/\r\n" + sig},
      {"ftp file error", Pages::FtpFileError("ftp://h/f"),
       "Content-Type: text/plain\r\n\r\n" + kFileError + "\r\nURL: ftp://h/f\r\n" + sig},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  EXPECT_EQ(Pages::kFtpFileHeader, "Content-Type: application/octet-stream\r\n");
  EXPECT_EQ(Pages::kFtpListingHeader, "Content-Type: text/plain\r\n\r\n");
}

}  // namespace
