#include "ftp/IdFTPReplies.h"

#include "rtl/Exception.h"
#include "rtl/SysUtils.h"
#include "support/IdGlobal.h"
#include "support/IdResourceStrings.h"

namespace {

// One field of a PASV address: a decimal byte. Anything else is a conversion error, so that a
// malformed reply fails before the command goes out and no server text is ever looked up as a
// host name.
int32_t AddressByte(const std::string& field) {
  bool digits = !field.empty() && field.size() <= 3;
  for (char c : field) digits = digits && c >= '0' && c <= '9';
  if (!digits || StrToInt(field) > 255)
    throw EConvertError(Format(IdResourceStrings::RSFTPInvalidAddressField, field));
  return StrToInt(field);
}

}  // namespace

TIdPassiveAddress ParsePassiveReply(std::string reply) {
  const size_t open = reply.find('(');
  const size_t close = reply.find(')');
  if (open != std::string::npos && close != std::string::npos) {
    reply = close > open ? reply.substr(open + 1, close - open - 1) : std::string();
  } else {
    reply.erase(0, static_cast<size_t>(LastPos(" ", reply)));
  }
  TIdPassiveAddress result;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) result.Host += '.';
    result.Host += IntToStr(AddressByte(SplitOff(reply, ",")));
  }
  const int32_t high = AddressByte(SplitOff(reply, ","));
  const int32_t low = AddressByte(SplitOff(reply, ","));
  result.Port = high * 256 + low;
  return result;
}

// The network and address fields are empty in every real reply: one that names another host is
// refused rather than half read.
int32_t ParseExtendedPassiveReply(const std::string& reply) {
  const size_t open = reply.find('(');
  const size_t close = open == std::string::npos ? open : reply.find(')', open);
  const std::string inside =
      close == std::string::npos ? std::string() : reply.substr(open + 1, close - open - 1);
  bool valid = inside.size() >= 5 && inside.size() <= 9;
  const char delimiter = valid ? inside[0] : '\0';
  valid = valid && delimiter >= '!' && delimiter <= '~' &&
          !(delimiter >= '0' && delimiter <= '9') && inside[1] == delimiter &&
          inside[2] == delimiter && inside.back() == delimiter;
  const std::string digits = valid ? inside.substr(3, inside.size() - 4) : std::string();
  for (char c : digits) valid = valid && c >= '0' && c <= '9';
  const int32_t port = valid ? StrToInt(digits) : 0;
  if (port < 1 || port > 65535)
    throw EConvertError(Format(IdResourceStrings::RSFTPInvalidExtendedPassive, reply));
  return port;
}
