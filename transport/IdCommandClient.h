#pragma once
// A TCP client that talks in numbered replies, as the FTP control connection does: one command
// line out, one reply back (single or multi-line), its code checked against the codes the caller
// accepts.
#include <cstdint>
#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "transport/IdTCPClient.h"

class TIdCommandClient : public TIdTCPClient {
 public:
  explicit TIdCommandClient(TComponent* owner = nullptr) : TIdTCPClient(owner) {}

  // Lines and code of the last numbered reply.
  TStringList ReplyLines;
  int16_t LastReplyCode() const { return last_reply_code_; }
  std::string LastReplyLine() const;

  virtual int16_t CheckReply(int16_t code, const std::vector<int16_t>& allowed);
  virtual int16_t ReadReply(const std::vector<int16_t>& allowed);
  [[noreturn]] virtual void RaiseReplyError();
  template <typename E>
  [[noreturn]] void RaiseReplyAs() {
    throw E(LastReplyLine());
  }
  // Sends text and a line end (nothing when text is the single NUL byte), then reads the reply.
  virtual int16_t SendCommand(const std::string& text, const std::vector<int16_t>& allowed);
  // The same with one accepted code; -1 accepts every code.
  int16_t SendCommand(const std::string& text, int16_t code);

 private:
  int16_t last_reply_code_ = 0;
};
