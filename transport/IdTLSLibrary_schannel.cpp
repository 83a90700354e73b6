// Loading secur32 and crypt32 with the first channel, from the system directory.
#include <mutex>
#include <string>

#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdSystemLibrary.h"
#include "transport/IdTLSBackend_schannel.h"

namespace IdSchannel {

namespace {

// Turns true as the last step of a load in which both libraries and every listed function were
// found. A load that stops halfway leaves it false.
bool g_loaded = false;

}  // namespace

// call_once runs the load a single time even when several threads open their first channel
// together; the others wait until it is done. The lambda notes a fault in `failure` and returns
// instead of raising, because an exception leaving it would keep `once` unset and run the load
// again at the next call.
const SchannelLibrary& Library() {
  static SchannelLibrary library;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    const auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
        IdSystemLibrary::Symbol(IdSystemLibrary::Load("secur32.dll"), "InitSecurityInterfaceA"));
    library.sspi = init != nullptr ? init() : nullptr;
    if (library.sspi == nullptr) {
      failure = "secur32.dll";
      return;
    }
    IdSystemLibrary::TResolver resolve(IdSystemLibrary::Load("crypt32.dll"));
// One token serves as the field and as the exported name, so a field of SchannelLibrary has to be
// spelled exactly as crypt32 exports the function.
#define TARNWICK_RESOLVE(name) resolve(library.name, #name)
    TARNWICK_RESOLVE(CertOpenStore);
    TARNWICK_RESOLVE(CertCloseStore);
    TARNWICK_RESOLVE(CertAddEncodedCertificateToStore);
    TARNWICK_RESOLVE(CryptStringToBinaryA);
    TARNWICK_RESOLVE(CertCreateCertificateChainEngine);
    TARNWICK_RESOLVE(CertFreeCertificateChainEngine);
    TARNWICK_RESOLVE(CertGetCertificateChain);
    TARNWICK_RESOLVE(CertFreeCertificateChain);
    TARNWICK_RESOLVE(CertVerifyCertificateChainPolicy);
    TARNWICK_RESOLVE(CertFreeCertificateContext);
    TARNWICK_RESOLVE(CertVerifyTimeValidity);
#undef TARNWICK_RESOLVE
    if (!resolve.Complete()) {
      failure = "crypt32.dll";
      return;
    }
    g_loaded = true;
  });
  if (!failure.empty()) RaiseTLS(IdResourceStrings::RSTLSLibraryNotLoaded, failure);
  return library;
}

bool Loaded() {
  return g_loaded;
}

[[noreturn]] void RaiseTLS(std::string_view format, const std::string& detail) {
  throw EIdTLSError(Format(format, detail));
}

}  // namespace IdSchannel
