// The Schannel backend of the TLS intercept (Windows). secur32 and crypt32 are loaded with the
// first channel, not when the program starts, so a program that never opens one does not pay for
// loading them. Schannel's own check of the server is switched off and never relied on (some
// implementations accept any certificate through it): once the handshake is done, the protocol
// must be TLS 1.2 or newer, crypt32 builds the server's chain for server authentication against the
// trusted roots and the SSL chain policy checks it for the host name.
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32

#include <windows.h>

#include <wincrypt.h>

// Before schannel.h: SCH_CREDENTIALS names UNICODE_STRING.
#include <subauth.h>

#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"
#include "transport/IdTLSBackend.h"

namespace {

using IdTLSBackend::TStep;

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

[[noreturn]] void RaiseTLS(std::string_view format, const std::string& detail) {
  throw EIdTLSError(Format(format, detail));
}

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

// Loads the libraries once; a failure is raised again at every later attempt. They stay loaded
// until the process ends.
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

std::string Hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

// What a status of SSPI means, in words.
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

// What went wrong with a server's chain (its trust status without the revocation bits), in the
// words the POSIX build's TLS library uses for the same fault.
std::string ChainWords(const SchannelLibrary& lib, DWORD errors, PCCERT_CHAIN_CONTEXT chain) {
  if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate";
  const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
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

// What the SSL chain policy refused, in the same words.
std::string PolicyWords(DWORD error, bool address) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return address ? "IP address mismatch" : "hostname mismatch";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "certificate has expired";
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "unable to get local issuer certificate";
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
void LoadTrustFile(TSchannelContext& context, const std::string& file) {
  const SchannelLibrary& lib = context.lib;
  std::ifstream in(file, std::ios::binary);
  if (!in) RaiseTLS(IdResourceStrings::RSTLSTrustFileNotLoaded, file + ": cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  context.roots = lib.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (context.roots == nullptr)
    RaiseTLS(IdResourceStrings::RSTLSSetupFailed, "memory store: error " + Hex(::GetLastError()));
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    const DWORD length = static_cast<DWORD>(end - at);
    DWORD size = 0;
    bool decoded = lib.CryptStringToBinaryA(text.data() + at, length, CRYPT_STRING_BASE64HEADER,
                                            nullptr, &size, nullptr, nullptr) &&
                   size > 0;
    std::vector<BYTE> der(decoded ? size : 0);
    decoded = decoded &&
              lib.CryptStringToBinaryA(text.data() + at, length, CRYPT_STRING_BASE64HEADER,
                                       der.data(), &size, nullptr, nullptr) &&
              lib.CertAddEncodedCertificateToStore(context.roots, X509_ASN_ENCODING, der.data(),
                                                   size, CERT_STORE_ADD_USE_EXISTING, nullptr);
    if (!decoded) {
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
  config.hExclusiveRoot = context.roots;
  if (!lib.CertCreateCertificateChainEngine(&config, &context.engine)) {
    context.engine = nullptr;
    RaiseTLS(IdResourceStrings::RSTLSSetupFailed, "chain engine: error " + Hex(::GetLastError()));
  }
}

// Outbound credentials that leave every check of the server to us and offer TLS 1.2 and newer.
void AcquireCredentials(TSchannelContext& context) {
  const SchannelLibrary& lib = context.lib;
  constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS credentials{};
  credentials.dwVersion = SCH_CREDENTIALS_VERSION;
  credentials.dwFlags = kFlags;
  credentials.cTlsParameters = 1;
  credentials.pTlsParameters = &parameters;
  char package[] = UNISP_NAME_A;
  SECURITY_STATUS status = lib.sspi->AcquireCredentialsHandleA(
      nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &credentials, nullptr, nullptr,
      &context.credentials, nullptr);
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
  context.have_credentials = true;
}

// What Schannel is asked for: a stream with its own buffers for the tokens, and no check of the
// server of its own.
constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_MANUAL_CRED_VALIDATION;

// Room for received records: several full ones at a time, as one receive of the socket gives
// them. A handshake message longer than that (a large chain) may take it up to kLargestInput.
constexpr size_t kReceiveBlock = 64 * 1024;
constexpr size_t kLargestInput = 256 * 1024;

// The content type of a TLS record that holds an alert (the first byte of its header).
constexpr unsigned char kAlertRecord = 21;

class TSchannelChannel : public IdTLSBackend::TChannel {
 public:
  TSchannelChannel(TSchannelContext& context, TIdSocketHandle& socket, const std::string& host)
      : lib_(context.lib),
        context_(context),
        socket_(socket),
        host_(host),
        address_(TIdStack::IsIPLiteral(host)) {}
  ~TSchannelChannel() override {
    if (have_handle_) lib_.sspi->DeleteSecurityContext(&handle_);
  }

  TStep Handshake() override;
  TStep Read(char* buffer, size_t size, size_t& moved) override;
  TStep Write(const char* buffer, size_t size, size_t& moved) override;
  int End() override;
  // The outcome of a call that came to Ended is kept: every later call comes to it again.
  void Forget() override {}
  bool HasBuffered(bool wants_socket) const override {
    return plain_size_ > 0 || (!wants_socket && begin_ < end_ && !incomplete_);
  }

 private:
  enum class TState { Handshaking, Open, Ended };

  // One call of InitializeSecurityContext with what was received; Done when the handshake came
  // to its end, else what must happen first. Failures raise.
  TStep Negotiate();
  void HandshakeStep();
  // Checks the protocol and the server's certificate; failures raise.
  void Verify();
  // Decrypts the next record of the received bytes.
  void Decrypt();
  // Sends what is queued: 1 when all went, 0 when the socket would block, -1 on failure (the
  // error in TIdStack::LastError()).
  int Flush();
  // Receives into the free room: the count, 0 when the peer closed, -1 with the error.
  int Receive();
  // Runs a renegotiation the server asked for inside Read or Write.
  TStep Renegotiate();
  TStep EndWith(int socket_error, std::string failure = {});
  void AppendToken(SecBuffer& token);

  const SchannelLibrary& lib_;
  TSchannelContext& context_;
  TIdSocketHandle& socket_;
  const std::string host_;
  const bool address_;

  CtxtHandle handle_{};
  bool have_handle_ = false;
  TState state_ = TState::Handshaking;
  // InitializeSecurityContext is to be called before anything more is received: at the start,
  // after it passed back bytes it had not taken, and when the server asks for renegotiation.
  bool call_now_ = true;
  ULONG request_ = kRequest;
  SecPkgContext_StreamSizes sizes_{};
  // The server passed every check over TLS 1.3.
  bool verified_tls13_ = false;

  // Received bytes not yet taken by Schannel: [begin_, end_) of input_. `incomplete_`: they are
  // part of a record only. Decrypted bytes stay where they were decrypted until handed out:
  // [plain_, plain_ + plain_size_).
  std::vector<char> input_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool incomplete_ = false;
  size_t plain_ = 0;
  size_t plain_size_ = 0;

  // Records to send, from `sent_` on, and the count of the caller's bytes the last one holds.
  std::string output_;
  size_t sent_ = 0;
  size_t queued_plain_ = 0;

  // How the stream ended: a failure of the channel, a socket error, or the peer's close.
  std::string failure_;
  int socket_error_ = 0;
};

void TSchannelChannel::AppendToken(SecBuffer& token) {
  if (token.pvBuffer == nullptr) return;
  output_.append(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
  lib_.sspi->FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
}

int TSchannelChannel::Flush() {
  while (sent_ < output_.size()) {
    const int sent =
        socket_.SendBytes(output_.data() + sent_,
                          static_cast<int>(std::min<size_t>(output_.size() - sent_, 1 << 30)));
    if (sent < 0) return TIdStack::LastError() == WsaError::WouldBlock ? 0 : -1;
    if (sent == 0) return 0;
    sent_ += static_cast<size_t>(sent);
  }
  output_.clear();
  sent_ = 0;
  return 1;
}

int TSchannelChannel::Receive() {
  if (begin_ > 0) {
    std::memmove(input_.data(), input_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (input_.empty()) input_.resize(kReceiveBlock);
  if (end_ == input_.size()) {
    if (input_.size() >= kLargestInput) {
      TIdStack::SetLastError(0);
      failure_ = Format(IdResourceStrings::RSTLSConnectionFailed,
                        "a message larger than " + std::to_string(kLargestInput) + " bytes");
      return -1;
    }
    input_.resize(std::min(input_.size() * 2, kLargestInput));
  }
  const int got =
      socket_.ReceiveBytes(input_.data() + end_, static_cast<int>(input_.size() - end_));
  if (got > 0) {
    end_ += static_cast<size_t>(got);
    incomplete_ = false;
  }
  return got;
}

void TSchannelChannel::HandshakeStep() {
  SecBuffer in[2] = {
      {static_cast<unsigned long>(end_ - begin_), SECBUFFER_TOKEN,
       input_.empty() ? nullptr : input_.data() + begin_},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
  // A name is the server name sent and looked up in the session cache; an address sends none.
  std::string target = address_ ? std::string() : host_;
  ULONG attributes = 0;
  const SECURITY_STATUS status = lib_.sspi->InitializeSecurityContextA(
      &context_.credentials, have_handle_ ? &handle_ : nullptr, address_ ? nullptr : target.data(),
      request_, 0, 0, have_handle_ ? &in_desc : nullptr, 0, have_handle_ ? nullptr : &handle_,
      &out_desc, &attributes, nullptr);
  if (!have_handle_ && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) have_handle_ = true;
  AppendToken(out[0]);
  call_now_ = false;
  switch (status) {
    case SEC_E_INCOMPLETE_MESSAGE:
      incomplete_ = true;
      return;
    case SEC_I_INCOMPLETE_CREDENTIALS:
      // The server asks for a client certificate: go on without one, with the same input.
      if ((request_ & ISC_REQ_USE_SUPPLIED_CREDS) == 0) {
        request_ |= ISC_REQ_USE_SUPPLIED_CREDS;
        call_now_ = true;
        return;
      }
      break;
    case SEC_E_OK:
    case SEC_I_CONTINUE_NEEDED:
      // Bytes Schannel did not take (the next record, or the first data) stay for the next call.
      begin_ = in[1].BufferType == SECBUFFER_EXTRA
                   ? end_ - std::min<size_t>(in[1].cbBuffer, end_ - begin_)
                   : end_;
      if (status == SEC_I_CONTINUE_NEEDED) {
        call_now_ = begin_ < end_;
        return;
      }
      // TLS 1.3's messages after the handshake (session tickets) cannot change the server: only
      // a first handshake or a TLS 1.2 renegotiation is checked.
      if (!verified_tls13_) Verify();
      state_ = TState::Open;
      return;
    default:
      break;
  }
  // The alert Schannel may have made for the server goes out if the socket takes it now.
  Flush();
  RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, StatusWords(status));
}

TStep TSchannelChannel::Negotiate() {
  for (;;) {
    const int flushed = Flush();
    if (flushed == 0) return TStep::WantWrite;
    if (flushed < 0) {
      RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed,
               std::string(IdResourceStrings::SocketErrorText(TIdStack::LastError())));
    }
    if (state_ != TState::Handshaking) return TStep::Done;
    if (!call_now_ && (begin_ == end_ || incomplete_)) {
      const int got = Receive();
      if (got == 0) throw EIdTLSError(std::string(IdResourceStrings::RSTLSHandshakeClosed));
      if (got < 0) {
        if (!failure_.empty()) throw EIdTLSError(failure_);
        if (TIdStack::LastError() == WsaError::WouldBlock) return TStep::WantRead;
        RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed,
                 std::string(IdResourceStrings::SocketErrorText(TIdStack::LastError())));
      }
    }
    HandshakeStep();
  }
}

void TSchannelChannel::Verify() {
  SecPkgContext_ConnectionInfo info{};
  SECURITY_STATUS status =
      lib_.sspi->QueryContextAttributesA(&handle_, SECPKG_ATTR_CONNECTION_INFO, &info);
  if (status != SEC_E_OK) RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, StatusWords(status));
  // Asked for, but not every implementation keeps to what it was asked.
  if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0)
    RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, "protocol older than TLS 1.2");
  const bool tls13 = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;

  PCCERT_CONTEXT certificate = nullptr;
  status =
      lib_.sspi->QueryContextAttributesA(&handle_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (status != SEC_E_OK || certificate == nullptr)
    RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, "no certificate from the server");
  const std::unique_ptr<const CERT_CONTEXT, BOOL(WINAPI*)(PCCERT_CONTEXT)> certificate_owner(
      certificate, lib_.CertFreeCertificateContext);

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The certificates the server sent along are where the intermediate CAs are found.
  if (!lib_.CertGetCertificateChain(context_.engine, certificate, nullptr, certificate->hCertStore,
                                    &parameters, 0, nullptr, &chain)) {
    RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, "no chain: error " + Hex(::GetLastError()));
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, VOID(WINAPI*)(PCCERT_CHAIN_CONTEXT)> chain_owner(
      chain, lib_.CertFreeCertificateChain);
  // Revocation is not asked about (as on POSIX); its "unknown" bits are no fault.
  const DWORD errors =
      chain->TrustStatus.dwErrorStatus &
      ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (errors != 0) RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, ChainWords(lib_, errors, chain));

  std::wstring name = Widen(host_);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  if (!lib_.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict)) {
    RaiseTLS(IdResourceStrings::RSTLSVerifyFailed,
             "policy not checked: error " + Hex(::GetLastError()));
  }
  if (verdict.dwError != 0)
    RaiseTLS(IdResourceStrings::RSTLSVerifyFailed, PolicyWords(verdict.dwError, address_));

  status = lib_.sspi->QueryContextAttributesA(&handle_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK || sizes_.cbMaximumMessage == 0)
    RaiseTLS(IdResourceStrings::RSTLSHandshakeFailed, StatusWords(status));
  verified_tls13_ = tls13;
}

TStep TSchannelChannel::Handshake() {
  return Negotiate();
}

void TSchannelChannel::Decrypt() {
  SecBuffer buffers[4] = {
      {static_cast<unsigned long>(end_ - begin_), SECBUFFER_DATA, input_.data() + begin_},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
  // The record's content type, from its header: decrypting may overwrite it.
  const unsigned char content_type = static_cast<unsigned char>(input_[begin_]);
  const SECURITY_STATUS status = lib_.sspi->DecryptMessage(&handle_, &description, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    incomplete_ = true;
    return;
  }
  size_t extra = 0;
  for (const SecBuffer& buffer : buffers) {
    if (buffer.BufferType == SECBUFFER_EXTRA)
      extra = std::min<size_t>(buffer.cbBuffer, end_ - begin_);
    if (buffer.BufferType != SECBUFFER_DATA || buffer.cbBuffer == 0) continue;
    // Decrypted in place: the bytes lie inside the record they came from.
    const char* data = static_cast<const char*>(buffer.pvBuffer);
    if (data < input_.data() + begin_ || data + buffer.cbBuffer > input_.data() + end_) {
      EndWith(0, Format(IdResourceStrings::RSTLSConnectionFailed, "record outside its buffer"));
      return;
    }
    plain_ = static_cast<size_t>(data - input_.data());
    plain_size_ = buffer.cbBuffer;
  }
  begin_ = end_ - extra;
  switch (status) {
    case SEC_E_OK:
      // Wine's Schannel takes the close-notify alert without saying so (Windows says
      // SEC_I_CONTEXT_EXPIRED): an alert that gave nothing and no failure is the peer's close, or
      // the relay would wait for a server that waits for it.
      if (plain_size_ == 0 && content_type == kAlertRecord) EndWith(0);
      return;
    case SEC_I_CONTEXT_EXPIRED:
      // The server's close-notify: an orderly end.
      plain_size_ = 0;
      EndWith(0);
      return;
    case SEC_I_RENEGOTIATE:
      // A handshake message after the handshake: Schannel takes it, with what follows it.
      plain_size_ = 0;
      state_ = TState::Handshaking;
      call_now_ = true;
      return;
    default:
      plain_size_ = 0;
      EndWith(0, Format(IdResourceStrings::RSTLSConnectionFailed, StatusWords(status)));
  }
}

TStep TSchannelChannel::EndWith(int socket_error, std::string failure) {
  state_ = TState::Ended;
  socket_error_ = socket_error;
  if (failure_.empty()) failure_ = std::move(failure);
  return TStep::Ended;
}

int TSchannelChannel::End() {
  if (!failure_.empty()) throw EIdTLSError(failure_);
  if (socket_error_ != 0) {
    TIdStack::SetLastError(socket_error_);
    return -1;
  }
  return 0;
}

TStep TSchannelChannel::Renegotiate() {
  try {
    return Negotiate();
  } catch (const EIdTLSError& e) {
    return EndWith(0, e.what());
  }
}

TStep TSchannelChannel::Read(char* buffer, size_t size, size_t& moved) {
  moved = 0;
  for (;;) {
    if (plain_size_ > 0) {
      const size_t count = std::min(size, plain_size_);
      std::memcpy(buffer, input_.data() + plain_, count);
      plain_ += count;
      plain_size_ -= count;
      moved = count;
      return TStep::Done;
    }
    if (state_ == TState::Ended) return TStep::Ended;
    if (state_ == TState::Handshaking) {
      const TStep step = Renegotiate();
      if (step != TStep::Done) return step;
      continue;
    }
    // A record of ours still queued goes out before the socket is waited on for the answer.
    const int flushed = Flush();
    if (flushed == 0) return TStep::WantWrite;
    if (flushed < 0) return EndWith(TIdStack::LastError());
    if (begin_ < end_ && !incomplete_) {
      Decrypt();
      continue;
    }
    const int got = Receive();
    if (got > 0) continue;
    if (got == 0) return EndWith(0);
    if (!failure_.empty()) return EndWith(0);
    if (TIdStack::LastError() == WsaError::WouldBlock) return TStep::WantRead;
    return EndWith(TIdStack::LastError());
  }
}

TStep TSchannelChannel::Write(const char* buffer, size_t size, size_t& moved) {
  moved = 0;
  if (state_ == TState::Ended) return TStep::Ended;
  if (state_ == TState::Handshaking) {
    const TStep step = Renegotiate();
    if (step != TStep::Done) return step;
  }
  if (queued_plain_ == 0) {
    // Whatever else is queued (a handshake answer) goes first.
    const int flushed = Flush();
    if (flushed == 0) return TStep::WantWrite;
    if (flushed < 0) return EndWith(TIdStack::LastError());
    const size_t count = std::min<size_t>(size, sizes_.cbMaximumMessage);
    output_.assign(sizes_.cbHeader + count + sizes_.cbTrailer, '\0');
    std::memcpy(output_.data() + sizes_.cbHeader, buffer, count);
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, output_.data()},
        {static_cast<unsigned long>(count), SECBUFFER_DATA, output_.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, output_.data() + sizes_.cbHeader + count},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = lib_.sspi->EncryptMessage(&handle_, 0, &description, 0);
    if (status != SEC_E_OK) {
      output_.clear();
      return EndWith(0, Format(IdResourceStrings::RSTLSConnectionFailed, StatusWords(status)));
    }
    // The trailer may come out shorter than its room.
    output_.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    queued_plain_ = count;
  }
  // The caller's bytes count as moved once their record is all sent; until then the same call
  // comes again.
  const int flushed = Flush();
  if (flushed == 0) return TStep::WantWrite;
  if (flushed < 0) return EndWith(TIdStack::LastError());
  moved = queued_plain_;
  queued_plain_ = 0;
  return TStep::Done;
}

}  // namespace

namespace IdTLSBackend {

std::unique_ptr<TContext> MakeContext(const TTrust& trust) {
  const SchannelLibrary& lib = Library();
  auto context = std::make_unique<TSchannelContext>(lib);
  // The file's certificates replace the Windows store; a certificate directory means nothing
  // here.
  if (!trust.File.empty()) LoadTrustFile(*context, trust.File);
  AcquireCredentials(*context);
  return context;
}

std::unique_ptr<TChannel> OpenChannel(TContext& context, TIdSocketHandle& socket,
                                      const std::string& host) {
  return std::make_unique<TSchannelChannel>(static_cast<TSchannelContext&>(context), socket, host);
}

bool LibraryLoaded() {
  return g_loaded;
}

}  // namespace IdTLSBackend
