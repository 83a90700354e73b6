// Loading secur32 and crypt32 with the first channel, from the system directory.
#include <mutex>
#include <string>

#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdTLSBackend_schannel.h"

namespace IdSchannel {

namespace {

bool g_loaded = false;

// A DLL from the system directory only, never one beside the program or in the current folder.
HMODULE LoadSystemLibrary(const wchar_t* name) {
  wchar_t directory[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(directory, length);
  path += L'\\';
  path += name;
  return ::LoadLibraryW(path.c_str());
}

}  // namespace

const SchannelLibrary& Library() {
  static SchannelLibrary library;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE secur32 = LoadSystemLibrary(L"secur32.dll");
    const auto init = secur32 == nullptr
                          ? nullptr
                          : reinterpret_cast<INIT_SECURITY_INTERFACE_A>(reinterpret_cast<void*>(
                                ::GetProcAddress(secur32, "InitSecurityInterfaceA")));
    library.sspi = init != nullptr ? init() : nullptr;
    if (library.sspi == nullptr) {
      failure = "secur32.dll";
      return;
    }
    HMODULE crypt32 = LoadSystemLibrary(L"crypt32.dll");
    bool complete = crypt32 != nullptr;
    const auto resolve = [&](auto& function, const char* name) {
      FARPROC symbol = crypt32 != nullptr ? ::GetProcAddress(crypt32, name) : nullptr;
      if (symbol == nullptr) complete = false;
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
          reinterpret_cast<void*>(symbol));
    };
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
    if (!complete) {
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
