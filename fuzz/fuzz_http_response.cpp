// A whole HTTP response from a hostile server: status line, header block and body in every
// framing, read by GET (or HEAD, by the first byte) into a stream whose work events rewind it as
// the relay does.
#include <string>

#include "FuzzCommon.h"
#include "FuzzServer.h"
#include "http/IdHTTP.h"
#include "rtl/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = fuzz::TakeByte(data, size);
  fuzz::ServedInput served(data, size);
  TMemoryStream stream;
  TIdHTTP http;
  http.OnWork = [&stream](TComponent*, TWorkMode, int64_t) { stream.SetPosition(0); };
  http.OnWorkEnd = [&stream](TComponent*, TWorkMode) { stream.SetPosition(0); };
  const std::string url = "http://127.0.0.1:" + std::to_string(served.Port()) + "/f";
  try {
    if (selector & 1)
      http.Head(url);
    else
      http.Get(url, stream);
  } catch (const Exception&) {
    // Every failure of a request is an exception of the tree; the relay turns it into a page.
  }
  return 0;
}
