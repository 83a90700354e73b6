/*
 * Pairs each command line sent with one numbered reply read back through a parser built on
 * ReplyLines. The reply's code is then checked against the caller's accepted list, and a mismatch
 * ends in an exception.
 */
#include "transport/IdCommandClient.h"

#include <algorithm>

#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdReplyParser.h"

std::string TIdCommandClient::LastReplyLine() const {
  return ReplyLines.Count() > 0 ? ReplyLines[ReplyLines.Count() - 1] : std::string();
}

int16_t TIdCommandClient::CheckReply(int16_t code, const std::vector<int16_t>& allowed) {
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end())
    RaiseReplyError();
  return code;
}

int16_t TIdCommandClient::ReadReply(const std::vector<int16_t>& allowed) {
  TIdReplyParser reply(ReplyLines);
  for (;;) {
    const TIdReplyParser::TStep step = reply.Add(ReadNonEmptyLine());
    if (step == TIdReplyParser::TStep::Done) break;
    // Throws before the code below is stored, so last_reply_code_ still holds the previous reply's
    // code.
    if (step == TIdReplyParser::TStep::TooLong) {
      // Given up as on a long line.
      DropConnection();
      throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
    }
  }
  // Stored before the check, because RaiseReplyError reads this field, not CheckReply's argument.
  last_reply_code_ = reply.Code();
  return CheckReply(last_reply_code_, allowed);
}

void TIdCommandClient::RaiseReplyError() {
  throw EIdProtocolReplyError(last_reply_code_, LastReplyLine());
}

int16_t TIdCommandClient::SendCommand(const std::string& text,
                                      const std::vector<int16_t>& allowed) {
  // An empty text still sends a bare line end; only the single NUL skips writing.
  if (text != std::string(1, '\0')) WriteLine(text);
  return ReadReply(allowed);
}

int16_t TIdCommandClient::SendCommand(const std::string& text, int16_t code) {
  // -1 becomes an empty list, which CheckReply lets through whatever the code.
  return code == -1 ? SendCommand(text, std::vector<int16_t>{})
                    : SendCommand(text, std::vector<int16_t>{code});
}
