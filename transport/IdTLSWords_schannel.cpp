// The words for Schannel's and crypt32's failures, as the POSIX build's TLS library words them.
#include <cstdio>
#include <string>

#include "transport/IdTLSBackend_schannel.h"

namespace IdSchannel {

// Eight digits hold the 32 bits an unsigned long has on Windows; with "0x" and the terminator that
// takes 11 of the 16 characters. 5 becomes "0x00000005".
std::string Hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

// A status without an entry is given by its number, so a missing entry costs clarity but no
// information. SECURITY_STATUS is signed and its error codes are negative, hence the cast before
// Hex.
std::string StatusWords(SECURITY_STATUS status) {
  static const struct {
    SECURITY_STATUS status;
    const char* words;
  } kWords[] = {
      {SEC_E_ALGORITHM_MISMATCH, "no protocol version or cipher in common with the server"},
      {SEC_E_UNSUPPORTED_FUNCTION, "protocol version not supported"},
      {SEC_E_ILLEGAL_MESSAGE, "the server sent a message that is not valid here"},
      {SEC_E_INVALID_TOKEN, "the server's answer is not TLS"},
      {SEC_E_MESSAGE_ALTERED, "a record failed its integrity check"},
      {SEC_E_DECRYPT_FAILURE, "a record could not be decrypted"},
      {SEC_E_INTERNAL_ERROR, "internal error of the TLS library"},
      {SEC_E_INSUFFICIENT_MEMORY, "not enough memory"},
      {SEC_E_NO_CREDENTIALS, "no credentials"},
      {SEC_E_UNKNOWN_CREDENTIALS, "credentials not recognised"},
      {SEC_E_INVALID_HANDLE, "invalid handle"},
      {SEC_E_CONTEXT_EXPIRED, "the connection has ended"},
  };
  for (const auto& entry : kWords)
    if (entry.status == status) return entry.words;
  return "Schannel status " + Hex(static_cast<unsigned long>(status));
}

// Several bits can be set at once and the first test that fits decides, so the order of the tests
// is the order of importance. A chain that has both an untrusted root and an expired certificate
// is reported for its root.
std::string ChainWords(const SchannelLibrary& lib, DWORD errors, PCCERT_CHAIN_CONTEXT chain) {
  if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate";
  // Null for a chain context without any simple chain; the tests below allow for that.
  const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
  // A chain of one element means that the server's certificate is its own root; with more elements
  // the self-signed one stands further up.
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    return simple != nullptr && simple->cElement == 1
               ? "self-signed certificate"
               : "self-signed certificate in certificate chain";
  }
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (errors & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
    // Whether the first certificate out of its time has expired or is not valid yet.
    for (DWORD i = 0; simple != nullptr && i < simple->cElement; ++i) {
      const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
      if ((element->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) == 0) continue;
      // A null time means now. The result is negative before the validity period and positive
      // after it, so only a negative one is "not yet valid". Elements run from the server's
      // certificate towards the root, and the first one flagged settles the wording.
      if (lib.CertVerifyTimeValidity(nullptr, element->pCertContext->pCertInfo) < 0)
        return "certificate is not yet valid";
      break;
    }
    return "certificate has expired";
  }
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "invalid CA certificate";
  return "certificate not trusted (trust status " + Hex(errors) + ")";
}

// The constants are negative HRESULTs, so each is cast to match the unsigned `error`. `address`
// changes only the words for a name that does not match.
std::string PolicyWords(DWORD error, bool address) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return address ? "IP address mismatch" : "hostname mismatch";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "certificate has expired";
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "unable to get local issuer certificate";
    // No chain is at hand here to count elements in, so the single self-signed certificate is not
    // told apart as ChainWords does.
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return "self-signed certificate in certificate chain";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "unsupported certificate purpose";
    case static_cast<DWORD>(CERT_E_REVOKED):
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return "certificate revoked";
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return "certificate signature failure";
    default:
      return "certificate not trusted (policy status " + Hex(error) + ")";
  }
}

}  // namespace IdSchannel
