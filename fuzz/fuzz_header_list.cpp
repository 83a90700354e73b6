// Header lines as a server sends them: lookups with continuation lines, writing and removing,
// and the response record's parse of the whole block.
#include <string>

#include "FuzzCommon.h"
#include "http/IdHTTP.h"
#include "http/IdHeaderList.h"
#include "rtl/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SelectCodeSetBy(fuzz::TakeByte(data, size));
  TIdHeaderList list;
  list.SetText(fuzz::Text(data, size));
  for (const char* name : {"Content-Type", "Location", "Transfer-Encoding", "", "X"}) {
    (void)list.HeaderValue(name);
    (void)list.FindHeader(name);
  }
  for (int i = -1; i < list.Count(); ++i) {
    if (i >= 0) (void)list.HeaderNameAt(i);
    (void)list.HeaderValueAt(i);
  }
  TIdHeaderList copy;
  copy.Assign(list);
  if (list.Count() > 0) {
    // Rewrite the first header with its own value (wrapped at 78) and remove the second's.
    const std::string name = list.HeaderNameAt(0);
    copy.SetHeaderValue(name, list.HeaderValueAt(0) + " " + list.HeaderValueAt(0));
    if (list.Count() > 1) copy.SetHeaderValue(list.HeaderNameAt(1), "");
  }
  TIdHeaderInfo response;
  try {
    response.ParseResponseLines(list);
  } catch (const Exception&) {
    // A Content-Range that does not convert fails the parse; that is its specified end.
  }
  return 0;
}
