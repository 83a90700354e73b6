/*
 * Collects the lines of one reply into the caller's list and derives the code from the last one.
 * The first line decides whether more follow and which marker ends them.
 */
#include "transport/IdReplyParser.h"

#include "rtl/SysUtils.h"
#include "support/IdGlobal.h"
#include "transport/IdTCPConnection.h"

int16_t ReplyCode(std::string_view last_line) {
  int32_t code;
  if (EqualText(last_line.substr(0, 3), "+OK"))
    code = 1;
  else if (EqualText(last_line.substr(0, 4), "-ERR"))
    code = 0;
  else
    code = StrToIntDef(last_line.substr(0, 3), 0);
  return static_cast<int16_t>(code);
}

TIdReplyParser::TIdReplyParser(TStringList& lines) : lines_(lines) {
  lines_.Clear();
}

TIdReplyParser::TStep TIdReplyParser::Add(std::string line) {
  if (lines_.Count() == 0) {
    kept_ = static_cast<int64_t>(line.size());
    const bool multi_line = line.size() > 3 && line[3] == '-';
    // "250-a" gives the marker "250 ", so a following "250-b" continues the reply and "250 ok"
    // ends it.
    if (multi_line) marker_ = line.substr(0, 3) + " ";
    lines_.Add(std::move(line));
    return multi_line ? TStep::More : TStep::Done;
  }
  kept_ += static_cast<int64_t>(line.size()) + 2;
  // A reply that never ends would keep its lines without bound.
  if (kept_ > IdMaxLineLength) return TStep::TooLong;
  // A line too short to be another text line ends the reply too.
  const bool last = line.size() < 4 || EqualText(std::string_view(line).substr(0, 4), marker_);
  lines_.Add(std::move(line));
  return last ? TStep::Done : TStep::More;
}

int16_t TIdReplyParser::Code() const {
  // With no line taken yet, the empty string falls through to StrToIntDef and gives 0.
  return ReplyCode(lines_.Count() > 0 ? lines_[lines_.Count() - 1] : std::string());
}
