// The Schannel backend before any connection: the system's TLS libraries are loaded with the
// first context only, and a trust file (SSL_CERT_FILE) is taken whole or refused in words, never
// in part. Connections are tested end to end against nginx (tests/relay/RelayHttpsRealTest.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/IdException.h"
#include "transport/IdTLSBackend.h"

namespace {

// A self-signed certificate (its key was thrown away): any certificate will do here.
constexpr const char* kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBjDCCATGgAwIBAgIUO55cweYrGcbhXs1LxrXB4L13kqwwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQVGFybndpY2sgZml4dHVyZTAeFw0yNjEyMTYxMDQ3MzNaFw0z
NjEyMTMxMDQ3MzNaMBsxGTAXBgNVBAMMEFRhcm53aWNrIGZpeHR1cmUwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAATnMvWj2yIxfBYqQcnArA/iYNZgIA5Fh1DSnJor
SJnCKNs8aaXFvOPDOAnYVGpVxxMZOtJ+iYyKGxMS1W84mRe9o1MwUTAdBgNVHQ4E
FgQUoIofD2g7JqDx5TuDJY3AOCrNlCAwHwYDVR0jBBgwFoAUoIofD2g7JqDx5TuD
JY3AOCrNlCAwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAuHW4
f+5Q1PM/CswyvHG4W2F9C/u907XOMrGh94gtGnYCIQDxKuOOXa51u2qoUSRE0cns
P0nWxBCqpsewd0h/Zr89Zw==
-----END CERTIFICATE-----
)";

constexpr const char* kBroken =
    "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";

// What making a context with `trust` raised; empty when it was made.
std::string Refusal(const IdTLSBackend::TTrust& trust) {
  try {
    IdTLSBackend::MakeContext(trust);
  } catch (const EIdTLSError& e) {
    return e.Message();
  }
  return "";
}

TEST(Schannel, TheLibrariesAreLoadedWithTheFirstContext) {
  EXPECT_FALSE(IdTLSBackend::LibraryLoaded());
  EXPECT_EQ(Refusal({}), "");
  EXPECT_TRUE(IdTLSBackend::LibraryLoaded());
}

TEST(Schannel, ATrustFileIsTakenWholeOrRefused) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tarnwick-schannel";
  std::filesystem::create_directories(dir);
  const struct {
    std::string name, content, refusal;  // refusal after "<file>: "; empty: taken
  } cases[] = {
      {"one certificate", kCertificate, ""},
      {"a bundle with text and other blocks between",
       std::string("# roots\n") + kCertificate +
           "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + kCertificate,
       ""},
      {"no certificate", "# nothing here\n", "no certificate in it"},
      {"a broken certificate", kBroken, "certificate 1 cannot be decoded"},
      {"a broken certificate after a good one", std::string(kCertificate) + kBroken,
       "certificate 2 cannot be decoded"},
      {"a certificate without its end", "-----BEGIN CERTIFICATE-----\nMIIB\n",
       "no certificate in it"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir / ("trust" + std::to_string(++index) + ".pem")).string();
    std::ofstream(file, std::ios::binary) << c.content;
    EXPECT_EQ(Refusal({file, std::nullopt}),
              c.refusal.empty()
                  ? ""
                  : "TLS: trusted certificates not loaded: " + file + ": " + c.refusal);
  }
  const std::string missing = (dir / "missing.pem").string();
  EXPECT_EQ(Refusal({missing, std::nullopt}),
            "TLS: trusted certificates not loaded: " + missing + ": cannot be read");
  std::filesystem::remove_all(dir);
}

}  // namespace
