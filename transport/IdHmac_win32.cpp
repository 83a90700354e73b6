// HMAC from CNG (bcrypt.dll), loaded from the system directory with the first use, like the
// Schannel DLLs: the program's import table names only DLLs every Windows has loaded anyway.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <mutex>
#include <string>

#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdHmac.h"
#include "transport/IdSystemLibrary.h"

namespace {

struct CngLibrary {
  decltype(&::BCryptOpenAlgorithmProvider) BCryptOpenAlgorithmProvider;
  decltype(&::BCryptCloseAlgorithmProvider) BCryptCloseAlgorithmProvider;
  decltype(&::BCryptCreateHash) BCryptCreateHash;
  decltype(&::BCryptHashData) BCryptHashData;
  decltype(&::BCryptFinishHash) BCryptFinishHash;
  decltype(&::BCryptDestroyHash) BCryptDestroyHash;
};

// Loads the DLL once; a failure is raised again at every later attempt. It stays loaded until
// the process ends.
const CngLibrary& Library() {
  static CngLibrary library;
  static bool complete = false;
  static std::once_flag once;
  std::call_once(once, [] {
    IdSystemLibrary::TResolver resolve(IdSystemLibrary::Load("bcrypt.dll"));
#define TARNWICK_RESOLVE(name) resolve(library.name, #name)
    TARNWICK_RESOLVE(BCryptOpenAlgorithmProvider);
    TARNWICK_RESOLVE(BCryptCloseAlgorithmProvider);
    TARNWICK_RESOLVE(BCryptCreateHash);
    TARNWICK_RESOLVE(BCryptHashData);
    TARNWICK_RESOLVE(BCryptFinishHash);
    TARNWICK_RESOLVE(BCryptDestroyHash);
#undef TARNWICK_RESOLVE
    complete = resolve.Complete();
  });
  if (!complete)
    throw EIdHmacError(Format(IdResourceStrings::RSHmacLibraryNotLoaded, "bcrypt.dll"));
  return library;
}

[[noreturn]] void Fail(const char* call) {
  throw EIdHmacError(Format(IdResourceStrings::RSHmacFailed, call));
}

// The algorithm and hash handles, closed on every way out.
struct Handles {
  const CngLibrary& cng;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Handles() {
    if (hash != nullptr) cng.BCryptDestroyHash(hash);
    if (algorithm != nullptr) cng.BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

}  // namespace

namespace IdHmac {

TSha256 Sha256(std::string_view key, std::string_view data) {
  Handles h{Library()};
  if (!BCRYPT_SUCCESS(h.cng.BCryptOpenAlgorithmProvider(&h.algorithm, BCRYPT_SHA256_ALGORITHM,
                                                        nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
    Fail("BCryptOpenAlgorithmProvider");
  // The key and data are only read; the API's parameters are not const.
  auto bytes = [](std::string_view text) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
  };
  if (!BCRYPT_SUCCESS(h.cng.BCryptCreateHash(h.algorithm, &h.hash, nullptr, 0, bytes(key),
                                             static_cast<ULONG>(key.size()), 0)))
    Fail("BCryptCreateHash");
  if (!BCRYPT_SUCCESS(
          h.cng.BCryptHashData(h.hash, bytes(data), static_cast<ULONG>(data.size()), 0)))
    Fail("BCryptHashData");
  TSha256 mac{};
  if (!BCRYPT_SUCCESS(
          h.cng.BCryptFinishHash(h.hash, mac.data(), static_cast<ULONG>(mac.size()), 0)))
    Fail("BCryptFinishHash");
  return mac;
}

}  // namespace IdHmac
