// Numbered replies of the command exchange: single and multi-line, read until the server's
// bytes run out.
#include <string>

#include "FuzzCommon.h"
#include "FuzzServer.h"
#include "rtl/Exception.h"
#include "transport/IdCommandClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = fuzz::TakeByte(data, size);
  fuzz::ServedInput served(data, size);
  TIdCommandClient client;
  client.Host = "127.0.0.1";
  client.Port = served.Port();
  try {
    client.OpenConnection();
    for (int i = 0; i < 64; ++i) {
      if (selector & 1)
        client.ReadReply({});
      else
        client.ReadReply({220, 230, 331});
      (void)client.LastReplyLine();
    }
  } catch (const Exception&) {
  }
  return 0;
}
