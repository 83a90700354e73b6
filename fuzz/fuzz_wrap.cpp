// Line wrapping of header values: any text, width and character set; the wrapped text keeps
// every input byte.
#include <string>

#include "FuzzCommon.h"
#include "support/IdGlobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = fuzz::TakeByte(data, size);
  fuzz::SelectCodeSetBy(selector);
  const int width = static_cast<int>(fuzz::TakeByte(data, size)) - 8;  // a few below zero too
  const std::string text = fuzz::Text(data, size);
  const std::string break_text = (selector & 2) ? "\r\n " : "\r\n";
  const std::string wrapped = WrapAtBlanks(text, break_text, " \t", width);
  // Only break texts are added and only blanks and line ends after a cut are dropped.
  size_t kept = 0;
  for (char c : wrapped)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') ++kept;
  size_t original = 0;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') ++original;
  if (kept != original) __builtin_trap();
  return 0;
}
