// TIdHTTP's reading of a response body in each framing.
#include "http/IdHTTP.h"
#include "support/IdResourceStrings.h"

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
