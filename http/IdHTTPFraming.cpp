#include "http/IdHTTPFraming.h"

#include "http/IdHTTP.h"
#include "rtl/SysUtils.h"
#include "support/IdGlobal.h"
#include "support/IdResourceStrings.h"

namespace {

// Beyond any real chunk; keeps position + size far from overflowing.
constexpr int64_t kLargestChunk = (int64_t{1} << 48) - 1;

}  // namespace

TIdBodyFraming BodyFraming(const TIdHeaderInfo& response, std::optional<int32_t> status) {
  if (status && (*status / 100 == 1 || *status == 204 || *status == 304)) return bfNone;
  if (LowerCaseAscii(response.ExtraHeaders().HeaderValue("Transfer-Encoding")).find("chunked") !=
      std::string::npos)
    return bfChunked;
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
    if (size > kLargestChunk) return -1;
  }
  return size;
}

void ParseStatusLine(const std::string& line, TIdStatusLine& status) {
  status.Version10 = line.size() >= 8 && EqualText(std::string_view(line).substr(5, 3), "1.0");
  status.Text = line;
  SplitOff(status.Text, " ");
  std::string code_text = status.Text;
  status.Code = StrToInt(SplitOff(code_text, " ", false));
}

void TIdHTTP::ReadBody(TStream* stream) {
  if (stream == nullptr) return;
  switch (BodyFraming(*response_, status_.Code)) {
    case bfNone:
      // Ends at once, as a zero length does: a kept-alive server will not close.
      ReadToStream(*stream, 0, false);
      return;
    case bfChunked:
      ReportStatus(stText, std::string(IdResourceStrings::RSHTTPChunkStarted));
      for (int64_t size = ParseChunkSize(ReadResponseLine()); size > 0;
           size = ParseChunkSize(ReadResponseLine())) {
        ReadToStream(*stream, size, false);
        ReadResponseLine();
      }
      while (!ReadResponseLine().empty()) {
      }
      return;
    case bfLength:
      ReadToStream(*stream, response_->ContentLength, false);
      return;
    case bfUntilClose:
      ReadToStream(*stream, -1, true);
      return;
  }
}
