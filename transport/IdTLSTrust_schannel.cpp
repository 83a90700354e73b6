// The trust and the checks of the server: the roots of a trust file, credentials that leave
// every check to us, and the chain and host name check of the server's certificate.
#include <cstddef>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/IdResourceStrings.h"
#include "transport/IdTLSBackend_schannel.h"

namespace IdSchannel {

namespace {

// Converts in two passes, the first only measuring. The size is passed explicitly, so the measured
// length counts no terminator; the wstring supplies its own, which pwszServerName needs. Empty
// text returns early because MultiByteToWideChar takes a length of zero for an error, and a failed
// conversion gives an empty string.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
  if (length > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
  return wide;
}

}  // namespace

void LoadTrustFile(TSchannelContext& context, const std::string& file) {
  const SchannelLibrary& lib = context.lib;
  std::ifstream in(file, std::ios::binary);
  if (!in) RaiseTLS(IdResourceStrings::RSTLSTrustFileNotLoaded, file + ": cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The store belongs to the context from here on, so when a later step raises, the context's
  // destructor closes it.
  context.roots = lib.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (context.roots == nullptr)
    RaiseTLS(IdResourceStrings::RSTLSSetupFailed, "memory store: error " + Hex(::GetLastError()));
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  // `at` moves past each block once it is added, so text between the blocks is skipped. A BEGIN
  // line with no END line after it ends the scan.
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    const DWORD length = static_cast<DWORD>(end - at);
    DWORD size = 0;
    // With no buffer the call only reports the decoded size; the second call fills `der`.
    // CRYPT_STRING_BASE64HEADER expects the BEGIN and END lines as part of the input, which is why
    // `end` was moved past the END line.
    bool decoded = lib.CryptStringToBinaryA(text.data() + at, length, CRYPT_STRING_BASE64HEADER,
                                            nullptr, &size, nullptr, nullptr) &&
                   size > 0;
    std::vector<BYTE> der(decoded ? size : 0);
    // CERT_STORE_ADD_USE_EXISTING makes a certificate that occurs twice in the file a success: the
    // store keeps one copy, while `added` counts both.
    decoded = decoded &&
              lib.CryptStringToBinaryA(text.data() + at, length, CRYPT_STRING_BASE64HEADER,
                                       der.data(), &size, nullptr, nullptr) &&
              lib.CertAddEncodedCertificateToStore(context.roots, X509_ASN_ENCODING, der.data(),
                                                   size, CERT_STORE_ADD_USE_EXISTING, nullptr);
    if (!decoded) {
      // `added` counts the blocks done so far: after two good ones, the failing block is reported
      // as certificate 3.
      RaiseTLS(IdResourceStrings::RSTLSTrustFileNotLoaded,
               file + ": certificate " + std::to_string(added + 1) + " cannot be decoded");
    }
    ++added;
    at = end;
  }
  if (added == 0)
    RaiseTLS(IdResourceStrings::RSTLSTrustFileNotLoaded, file + ": no certificate in it");
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size of the Windows 7 structure (up to hExclusiveTrustedPeople): every version since
  // takes it, and some implementations take no other.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  // An exclusive root store replaces the system's roots for this engine instead of adding to them.
  config.hExclusiveRoot = context.roots;
  if (!lib.CertCreateCertificateChainEngine(&config, &context.engine)) {
    // Set back to null so that the destructor frees no engine that was never made.
    context.engine = nullptr;
    RaiseTLS(IdResourceStrings::RSTLSSetupFailed, "chain engine: error " + Hex(::GetLastError()));
  }
}

void AcquireCredentials(TSchannelContext& context) {
  const SchannelLibrary& lib = context.lib;
  // Manual validation makes Schannel complete the handshake without judging the certificate, so a
  // connection is only checked once CheckServerCertificate has returned. The second flag keeps
  // Schannel from picking a client certificate of the user by itself.
  constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TLS_PARAMETERS parameters{};
  // This field lists what is disabled, hence the inversion: every bit is set except those of TLS
  // 1.2 and 1.3. The older structure below lists what is enabled instead.
  parameters.grbitDisabledProtocols =
      ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS credentials{};
  credentials.dwVersion = SCH_CREDENTIALS_VERSION;
  credentials.dwFlags = kFlags;
  credentials.cTlsParameters = 1;
  credentials.pTlsParameters = &parameters;
  // A writable array, since the function takes the package name as a non-const pointer.
  char package[] = UNISP_NAME_A;
  SECURITY_STATUS status = lib.sspi->AcquireCredentialsHandleA(
      nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &credentials, nullptr, nullptr,
      &context.credentials, nullptr);
  // Any failure leads to the second attempt, not just an unknown structure, and the status raised
  // in the end is that of the second attempt.
  if (status != SEC_E_OK) {
    // Windows before 10 version 1809 knows only the older structure (no TLS 1.3).
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    older.dwFlags = kFlags;
    status =
        lib.sspi->AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &older,
                                            nullptr, nullptr, &context.credentials, nullptr);
  }
  if (status != SEC_E_OK) RaiseTLS(IdResourceStrings::RSTLSSetupFailed, StatusWords(status));
  // Set only after success: the destructor frees the handle on the strength of this flag.
  context.have_credentials = true;
}

// Returning normally is the only sign of acceptance. The steps build on one another: the
// certificate is fetched, its chain built, the chain's own faults judged, and last the host name
// compared by the SSL policy. A null engine in the context selects the default engine of Windows.
void CheckServerCertificate(const TSchannelContext& context, CtxtHandle& handle,
                            const std::string& host, bool address) {
  const SchannelLibrary& lib = context.lib;
  PCCERT_CONTEXT certificate = nullptr;
  const SECURITY_STATUS status =
      lib.sspi->QueryContextAttributesA(&handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (status != SEC_E_OK || certificate == nullptr)
    RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, "no certificate from the server");
  // Owners rather than calls at the end, because nearly every step below can raise. The chain's
  // owner is declared later and so releases first.
  const std::unique_ptr<const CERT_CONTEXT, BOOL(WINAPI*)(PCCERT_CONTEXT)> certificate_owner(
      certificate, lib.CertFreeCertificateContext);

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The certificates the server sent along are where the intermediate CAs are found.
  if (!lib.CertGetCertificateChain(context.engine, certificate, nullptr, certificate->hCertStore,
                                   &parameters, 0, nullptr, &chain)) {
    RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, "no chain: error " + Hex(::GetLastError()));
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, VOID(WINAPI*)(PCCERT_CHAIN_CONTEXT)> chain_owner(
      chain, lib.CertFreeCertificateChain);
  // Revocation is not asked about (as on POSIX); its "unknown" bits are no fault.
  const DWORD errors =
      chain->TrustStatus.dwErrorStatus &
      ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (errors != 0) RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, ChainWords(lib, errors, chain));

  // `ssl` keeps a bare pointer into this string, so it has to live until the policy call has
  // returned.
  std::wstring name = Widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  // The counterpart of the mask above: without it the policy could refuse the chain for the
  // unknown revocation state that was just set aside.
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  // The return value tells only whether the policy could be evaluated. The judgement itself is in
  // verdict.dwError, so a call that succeeds may still mean a refused certificate, and both have
  // to be looked at.
  if (!lib.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict)) {
    RaiseTLS(IdResourceStrings::RSTLSVerifyFailed,
             "policy not checked: error " + Hex(::GetLastError()));
  }
  if (verdict.dwError != 0)
    RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, PolicyWords(verdict.dwError, address));
}

}  // namespace IdSchannel
