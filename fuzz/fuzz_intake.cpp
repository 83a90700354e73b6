// Request intake: trimming and reversing the query value, the dispatch test, the FTP address
// decoding, and the resolution of a redirect location a server sent.
#include <string>

#include "FuzzCommon.h"
#include "relay/Escapes.h"
#include "relay/RedirectTarget.h"
#include "relay/Tarnwick.h"
#include "rtl/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value = fuzz::Text(data, size);
  const std::string target = NormalizeAddress(value);
  if (target.size() > value.size()) __builtin_trap();
  const bool ftp = UpperCaseAscii(std::string_view(target).substr(0, 4)) == "FTP:";
  std::string decoded = target;
  percent_decode(decoded);
  if (decoded.size() > target.size()) __builtin_trap();
  if (ftp) {
    // The cut the FTP fetch makes: at most 512 characters after the sixth.
    std::string rest = decoded.size() > 6 ? decoded.substr(6, 512) : std::string();
    (void)rest.find('/');
  }
  // A location from the server, resolved against the address: the input split in two at its
  // first NUL, or taken as both.
  const size_t nul = value.find('\0');
  if (nul != std::string::npos)
    (void)ResolveRedirect(std::string_view(value).substr(0, nul),
                          std::string_view(value).substr(nul + 1));
  else
    (void)ResolveRedirect(target, value);
  return 0;
}
