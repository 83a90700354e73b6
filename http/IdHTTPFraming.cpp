/*
 * Decides from a parsed response header how its body ends, and parses the status and chunk-size
 * lines that TIdHTTP reads.
 */
#include "http/IdHTTPFraming.h"

#include "http/IdHeaderList.h"
#include "rtl/SysUtils.h"
#include "support/IdGlobal.h"

namespace {

// Beyond any real chunk; keeps position + size far from overflowing.
constexpr int64_t kLargestChunk = (int64_t{1} << 48) - 1;

}  // namespace

TIdBodyFraming BodyFraming(const TIdHeaderInfo& response, std::optional<int32_t> status) {
  if (status && (*status / 100 == 1 || *status == 204 || *status == 304)) return bfNone;
  if (LowerCaseAscii(response.ExtraHeaders().HeaderValue("Transfer-Encoding")).find("chunked") !=
      std::string::npos)
    return bfChunked;
  // A negative length counts as none, so the body then runs until the server closes.
  if (response.HasContentLength && response.ContentLength >= 0) return bfLength;
  return bfUntilClose;
}

int64_t ParseChunkSize(const std::string& line) {
  const std::string size_text = TrimRight(line.substr(0, line.find_first_of("; ")));
  if (size_text.empty()) return 0;
  int64_t size = 0;
  for (const char c : size_text) {
    const int digit = HexDigit(c);
    if (digit < 0) return 0;
    size = size * 16 + digit;
    // Tested after each digit, so size is below 2^48 before the next multiplication by 16 and
    // cannot overflow.
    if (size > kLargestChunk) return -1;
  }
  return size;
}

void ParseStatusLine(const std::string& line, TIdStatusLine& status) {
  // The length test keeps substr from throwing on a line shorter than five characters.
  status.Version10 = line.size() >= 8 && EqualText(std::string_view(line).substr(5, 3), "1.0");
  status.Text = line;
  SplitOff(status.Text, " ");
  std::string code_text = status.Text;
  status.Code = StrToInt(SplitOff(code_text, " ", false));
}
