// Internet dates and zone offsets as a server sends them in Date, Expires and Last-Modified.
#include <cmath>
#include <string>

#include "FuzzCommon.h"
#include "support/IdGlobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  std::string rest = text;
  const TDateTime date = ParseInternetDate(rest);
  if (!std::isfinite(date) || rest.size() > text.size()) __builtin_trap();
  const TDateTime zone = ParseZoneOffset(text);
  if (!(std::fabs(zone) < 1.0)) __builtin_trap();
  const TDateTime local = InternetDateToLocal(text);
  if (!std::isfinite(local)) __builtin_trap();
  return 0;
}
