// HMAC from libcrypto, loaded with the first use: a relay without keys never maps it.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <string>

#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdHmac.h"
#include "transport/IdSystemLibrary.h"

namespace {

constexpr const char* kLibraryName = "libcrypto.so.3";

struct CryptoLibrary {
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::HMAC) HMAC;
};

// Loads the library once; a failure is raised again at every later attempt. The handle is never
// closed: the library keeps state of its own until the process ends.
const CryptoLibrary& Library() {
  static CryptoLibrary library;
  static bool complete = false;
  static std::once_flag once;
  std::call_once(once, [] {
    IdSystemLibrary::TResolver resolve(IdSystemLibrary::Load(kLibraryName));
    resolve(library.EVP_sha256, "EVP_sha256");
    resolve(library.HMAC, "HMAC");
    complete = resolve.Complete();
  });
  if (!complete)
    throw EIdHmacError(Format(IdResourceStrings::RSHmacLibraryNotLoaded, kLibraryName));
  return library;
}

}  // namespace

namespace IdHmac {

TSha256 Sha256(std::string_view key, std::string_view data) {
  const CryptoLibrary& crypto = Library();
  TSha256 mac{};
  unsigned int length = 0;
  if (crypto.HMAC(crypto.EVP_sha256(), key.data(), static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
                  &length) == nullptr ||
      length != mac.size())
    throw EIdHmacError(Format(IdResourceStrings::RSHmacFailed, "HMAC"));
  return mac;
}

}  // namespace IdHmac
