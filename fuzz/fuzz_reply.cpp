// Numbered replies of the command exchange: single and multi-line, taken line by line as the
// connection reads them (a line ends at LF, a CR before it dropped, empty lines skipped) until
// the input runs out.
#include <optional>
#include <string>

#include "FuzzCommon.h"
#include "rtl/Exception.h"
#include "transport/IdReplyParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz::Text(data, size);
  TStringList lines;
  std::optional<TIdReplyParser> reply(std::in_place, lines);
  size_t start = 0;
  try {
    while (start < input.size()) {
      const size_t end = input.find('\n', start);
      std::string line = input.substr(start, end == std::string::npos ? end : end - start);
      start = end == std::string::npos ? input.size() : end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      const TIdReplyParser::TStep step = reply->Add(std::move(line));
      if (step == TIdReplyParser::TStep::TooLong) break;
      if (step == TIdReplyParser::TStep::Done) {
        (void)reply->Code();
        reply.emplace(lines);
      }
    }
    (void)reply->Code();
  } catch (const Exception&) {
  }
  return 0;
}
