// Chunked bodies: the input is everything after a header block that announces the chunked coding
// (size lines, data, line ends, trailers).
#include <string>

#include "FuzzCommon.h"
#include "FuzzServer.h"
#include "http/IdHTTP.h"
#include "rtl/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fuzz::Text(data, size);
  fuzz::ServedInput served(reinterpret_cast<const uint8_t*>(response.data()), response.size());
  TMemoryStream stream;
  TIdHTTP http;
  http.OnWork = [&stream](TComponent*, TWorkMode, int64_t) { stream.SetPosition(0); };
  try {
    http.Get("http://127.0.0.1:" + std::to_string(served.Port()) + "/c", stream);
  } catch (const Exception&) {
  }
  return 0;
}
