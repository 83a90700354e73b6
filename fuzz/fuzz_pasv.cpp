// The reply to PASV: its address and port fields, however malformed.
#include <string>

#include "FuzzCommon.h"
#include "FuzzServer.h"
#include "ftp/IdFTP.h"
#include "rtl/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reply is preceded by its code unless the input brings its own first line.
  const std::string reply = "227 " + fuzz::Text(data, size);
  fuzz::ServedInput served(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  TIdFTP ftp;
  ftp.Host = "127.0.0.1";
  ftp.Port = served.Port();
  try {
    ftp.OpenConnection();
    std::string host;
    int32_t port = 0;
    ftp.RequestPassive(host, port);
    // The host is only ever used as an address to connect to; it must not be a name to look up.
    for (char c : host)
      if (!(c == '.' || (c >= '0' && c <= '9'))) __builtin_trap();
    if (port < 0 || port > 65535) __builtin_trap();
  } catch (const Exception&) {
  }
  return 0;
}
