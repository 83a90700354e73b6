// The Schannel backend of the TLS intercept, not written yet: until it is, the Windows build
// refuses every https:// address the way the Linux build does when it cannot load its TLS
// library, with the TLS failure and its page.
#include <memory>
#include <string>

#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdTLSBackend.h"

namespace IdTLSBackend {

std::unique_ptr<TContext> MakeContext(const TTrust&) {
  throw EIdTLSError(Format(IdResourceStrings::RSTLSLibraryNotLoaded, std::string("Schannel")));
}

std::unique_ptr<TChannel> OpenChannel(TContext&, TIdSocketHandle&, const std::string&) {
  throw EIdTLSError(Format(IdResourceStrings::RSTLSLibraryNotLoaded, std::string("Schannel")));
}

bool LibraryLoaded() {
  return false;
}

}  // namespace IdTLSBackend
