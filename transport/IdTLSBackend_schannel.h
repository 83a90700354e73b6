#pragma once
// The Schannel backend's own header, which its files share (only they include it; they are built
// for Windows only): the system libraries loaded at run time, the words for their failures, and
// the context that holds the credentials and the trust. The channel is IdTLSBackend_schannel.cpp,
// the library loading IdTLSLibrary_schannel.cpp, the wording IdTLSWords_schannel.cpp, and the
// trust and the checks of the server's certificate IdTLSTrust_schannel.cpp.
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32

#include <windows.h>

#include <wincrypt.h>

// Before schannel.h: SCH_CREDENTIALS names UNICODE_STRING.
#include <subauth.h>

#include <schannel.h>
#include <security.h>

#include <string>
#include <string_view>

#include "transport/IdTLSBackend.h"

namespace IdSchannel {

// The functions used, resolved at run time: SSPI's table from secur32, the certificate functions
// from crypt32.
struct SchannelLibrary {
  PSecurityFunctionTableA sspi = nullptr;
  decltype(&::CertOpenStore) CertOpenStore;
  decltype(&::CertCloseStore) CertCloseStore;
  decltype(&::CertAddEncodedCertificateToStore) CertAddEncodedCertificateToStore;
  decltype(&::CryptStringToBinaryA) CryptStringToBinaryA;
  decltype(&::CertCreateCertificateChainEngine) CertCreateCertificateChainEngine;
  decltype(&::CertFreeCertificateChainEngine) CertFreeCertificateChainEngine;
  decltype(&::CertGetCertificateChain) CertGetCertificateChain;
  decltype(&::CertFreeCertificateChain) CertFreeCertificateChain;
  decltype(&::CertVerifyCertificateChainPolicy) CertVerifyCertificateChainPolicy;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext;
  decltype(&::CertVerifyTimeValidity) CertVerifyTimeValidity;
};

// Loads the libraries once; a failure is raised again at every later attempt. They stay loaded
// until the process ends.
const SchannelLibrary& Library();
// True once Library() has loaded them.
bool Loaded();

// Raises EIdTLSError with `format` filled with `detail`.
[[noreturn]] void RaiseTLS(std::string_view format, const std::string& detail);

// A status or error number as "0x%08lX".
std::string Hex(unsigned long value);
// What a status of SSPI means, in words.
std::string StatusWords(SECURITY_STATUS status);
// What went wrong with a server's chain (its trust status without the revocation bits), in the
// words the POSIX build's TLS library uses for the same fault.
std::string ChainWords(const SchannelLibrary& lib, DWORD errors, PCCERT_CHAIN_CONTEXT chain);
// What the SSL chain policy refused, in the same words.
std::string PolicyWords(DWORD error, bool address);

class TSchannelContext : public IdTLSBackend::TContext {
 public:
  explicit TSchannelContext(const SchannelLibrary& library) : lib(library) {}
  ~TSchannelContext() override {
    if (have_credentials) lib.sspi->FreeCredentialsHandle(&credentials);
    if (engine != nullptr) lib.CertFreeCertificateChainEngine(engine);
    if (roots != nullptr) lib.CertCloseStore(roots, 0);
  }
  const SchannelLibrary& lib;
  CredHandle credentials{};
  bool have_credentials = false;
  // The trusted roots of a trust file and the chain engine that trusts them alone; none: the
  // Windows certificate store's engine.
  HCERTSTORE roots = nullptr;
  HCERTCHAINENGINE engine = nullptr;
};

// Reads the PEM certificates of `file` into a store of their own, which becomes the only roots
// trusted. Each "BEGIN CERTIFICATE" block is decoded by crypt32; other blocks are passed over.
void LoadTrustFile(TSchannelContext& context, const std::string& file);
// Outbound credentials that leave every check of the server to us and offer TLS 1.2 and newer.
void AcquireCredentials(TSchannelContext& context);
// Builds the chain of the server's certificate of the handshake `handle` for server
// authentication against the context's trusted roots, and checks it for `host` (an address when
// `address`). Failures raise.
void CheckServerCertificate(const TSchannelContext& context, CtxtHandle& handle,
                            const std::string& host, bool address);

}  // namespace IdSchannel
