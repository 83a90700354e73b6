// Address splitting, under a single-byte and a double-byte character set.
#include <string>

#include "FuzzCommon.h"
#include "support/IdURI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SelectCodeSetBy(fuzz::TakeByte(data, size));
  const std::string uri = fuzz::Text(data, size);
  std::string protocol, host, path, document, port, bookmark;
  SplitURI(uri, protocol, host, path, document, port, bookmark);
  if (path.empty() || path[0] != '/') __builtin_trap();
  if (host.size() + port.size() + document.size() + bookmark.size() > uri.size()) __builtin_trap();
  TIdURI object(uri);
  object.SetURI(uri + "/" + uri);
  std::string s = uri;
  NormalizeSlashes(s);
  if (s.size() != uri.size()) __builtin_trap();
  return 0;
}
