// FastCGI records as a web server sends them, cut into pieces of varying size: the record
// reader, the parameter reader and a connection's answers. A request that starts is ended at
// once, so the next one on the same connection is read too.
#include <cstdlib>
#include <string>

#include "FuzzCommon.h"
#include "host/FcgiConnection.h"
#include "rtl/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = fuzz::TakeByte(data, size);
  const std::string input = fuzz::Text(data, size);
  Fcgi::ServerValues values;
  values.MaxConns = 1024;
  values.MaxReqs = 1024;
  Fcgi::TConnection connection(values, [](std::string_view name) {
    return name == "QUERY_STRING" || name.substr(0, 9) == "TARNWICK_";
  });
  connection.OnStart = [&](const Fcgi::TRequest& request) {
    size_t kept = 0;
    for (const auto& [name, value] : request.Params) kept += name.size() + value.size();
    if (kept > 64 * 1024) std::abort();
    connection.Ended(selector);
  };
  connection.OnAbort = [] {};
  // Piece sizes from 1 to 128 bytes, or everything at once.
  const size_t piece = (selector & 0x80) ? input.size() + 1 : (selector & 0x7f) + 1;
  try {
    for (size_t at = 0; at < input.size(); at += piece)
      connection.Feed(std::string_view(input).substr(at, piece));
  } catch (const Exception&) {
  }
  try {
    (void)Fcgi::EncodeGetValuesResult(input, values);
  } catch (const Exception&) {
  }
  return 0;
}
