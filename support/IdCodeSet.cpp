// The character set's lead bytes, and the position search it chooses.
#include "support/IdGlobal.h"

#include <array>
#include <string>

#include "support/IdSystem.h"

namespace {

// Lead bytes of the selected double-byte character set; all false for single-byte and UTF-8.
std::array<bool, 256> lead_bytes{};

void SetLeadRange(unsigned low, unsigned high) {
  for (unsigned c = low; c <= high; ++c) lead_bytes[c] = true;
}

}  // namespace

bool IsLeadByte(unsigned char c) {
  return lead_bytes[c];
}

void SelectCodeSet(std::string_view code_set) {
  lead_bytes.fill(false);
  const std::string name = CanonicalCodeSetName(code_set);
  if (name == "SHIFTJIS" || name == "SJIS" || name == "CP932" || name == "WINDOWS31J" ||
      name == "MS932" || name == "MSKANJI") {
    SetLeadRange(0x81, 0x9F);
    SetLeadRange(0xE0, 0xFC);
  } else if (name == "EUCJP" || name == "EUCKR" || name == "GB2312" || name == "GBK" ||
             name == "CP936" || name == "CP949" || name == "UHC" || name == "BIG5" ||
             name == "CP950" || name == "BIG5HKSCS") {
    SetLeadRange(0x81, 0xFE);
  }
  bool double_byte = false;
  for (bool b : lead_bytes) double_byte = double_byte || b;
  TextPos = double_byte ? MultiByteTextPos : PlainTextPos;
}

void SelectCodeSetFromLocale(std::string_view locale_name) {
  SelectCodeSet(IdSystem::CodeSetOfLocale(locale_name.empty() ? "C" : locale_name));
}
