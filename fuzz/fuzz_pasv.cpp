// The replies to PASV and EPSV: their address and port fields, however malformed.
#include <string>

#include "FuzzCommon.h"
#include "ftp/IdFTPReplies.h"
#include "rtl/Exception.h"
#include "rtl/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reply is preceded by its code, and trimmed, as the client reads it.
  const std::string reply = Trim("227 " + fuzz::Text(data, size));
  try {
    const TIdPassiveAddress address = ParsePassiveReply(reply);
    // The host is only ever used as an address to connect to; it must not be a name to look up.
    for (char c : address.Host)
      if (!(c == '.' || (c >= '0' && c <= '9'))) __builtin_trap();
    if (address.Port < 0 || address.Port > 65535) __builtin_trap();
  } catch (const Exception&) {
  }
  try {
    const int32_t port = ParseExtendedPassiveReply(reply);
    if (port < 1 || port > 65535) __builtin_trap();
  } catch (const Exception&) {
  }
  return 0;
}
