#include "transport/IdCommandClient.h"

#include <algorithm>
#include <string_view>

#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdGlobal.h"
#include "support/IdResourceStrings.h"

std::string TIdCommandClient::LastReplyLine() const {
  return ReplyLines.Count() > 0 ? ReplyLines[ReplyLines.Count() - 1] : std::string();
}

int16_t TIdCommandClient::CheckReply(int16_t code, const std::vector<int16_t>& allowed) {
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end())
    RaiseReplyError();
  return code;
}

int16_t TIdCommandClient::ReadReply(const std::vector<int16_t>& allowed) {
  ReplyLines.Clear();
  std::string line = ReadNonEmptyLine();
  int64_t kept = static_cast<int64_t>(line.size());
  ReplyLines.Add(line);
  if (line.size() > 3 && line[3] == '-') {
    const std::string marker = line.substr(0, 3) + " ";
    do {
      line = ReadNonEmptyLine();
      kept += static_cast<int64_t>(line.size()) + 2;
      if (kept > IdMaxLineLength) {
        // A reply that never ends would keep its lines without bound: give up as on a long line.
        DropConnection();
        throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
      }
      ReplyLines.Add(line);
    } while (line.size() >= 4 && !EqualText(std::string_view(line).substr(0, 4), marker));
  }
  const std::string last = LastReplyLine();
  const std::string_view view(last);
  int32_t code;
  if (EqualText(view.substr(0, 3), "+OK"))
    code = 1;
  else if (EqualText(view.substr(0, 4), "-ERR"))
    code = 0;
  else
    code = StrToIntDef(view.substr(0, 3), 0);
  last_reply_code_ = static_cast<int16_t>(code);
  return CheckReply(last_reply_code_, allowed);
}

void TIdCommandClient::RaiseReplyError() {
  throw EIdProtocolReplyError(last_reply_code_, LastReplyLine());
}

int16_t TIdCommandClient::SendCommand(const std::string& text,
                                      const std::vector<int16_t>& allowed) {
  if (text != std::string(1, '\0')) WriteLine(text);
  return ReadReply(allowed);
}

int16_t TIdCommandClient::SendCommand(const std::string& text, int16_t code) {
  return code == -1 ? SendCommand(text, std::vector<int16_t>{})
                    : SendCommand(text, std::vector<int16_t>{code});
}
