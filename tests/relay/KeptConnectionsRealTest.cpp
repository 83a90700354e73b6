// Secure origin connections kept from one relay to the next in this process, against nginx with
// TLS: a kept channel serves only a relay that trusts what it was checked against. nginx tells
// which connection served a request in the entity tag it sends, which the relay passes on.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "RelayFixture.h"
#include "TestUtil.h"
#include "TlsServers.h"
#include "http/IdKeptConnections.h"

namespace {

using namespace testing_support;

const std::string kBody = "over a kept channel\n";

// One relay of `address` trusting `ca_file`, through `kept`: its output.
std::string Relay(TIdKeptConnections& kept, const std::string& address,
                  const std::string& ca_file) {
  return RelayInProcess(address, {{"SSL_CERT_FILE", ca_file}, {"TARNWICK_TIMEOUT", "5"}}, &kept)
      .out;
}

// The connection nginx served the relay's GET on, from the "ETag" line; empty without one.
std::string ConnectionOf(const std::string& out) {
  const size_t at = out.find("ETag: \"c");
  if (at == std::string::npos) return std::string();
  return out.substr(at + 8, out.find('"', at + 8) - (at + 8));
}

TEST(KeptConnectionsReal, AKeptSecureChannelServesOnlyARelayThatTrustsWhatItWasCheckedWith) {
  TestPki pki;
  TestPki other;  // a CA that never issued the origin's certificate
  const TestPki::Issued server = pki.Issue("server", "IP:127.0.0.1");
  TempDir files;
  files.Write("f.txt", kBody);
  // The same CA, under another name: other settings, so another channel.
  const std::string same_ca = files.Write("copy/ca.pem", ReadFile(pki.CaFile()));
  NginxTlsOptions options;
  options.certificate = server.certificate;
  options.key = server.key;
  options.extra_locations = "etag off; add_header ETag '\"c$connection\"';";
  NginxTlsOrigin origin(files.Path(), options);
  const std::string address = origin.Url("/f.txt");

  enum class TExpect { kFirst, kSameConnection, kNewConnection, kRefused };
  const struct {
    const char* what;
    std::string ca_file;
    TExpect expect;
  } steps[] = {
      {"the first relay", pki.CaFile(), TExpect::kFirst},
      {"a relay that trusts another CA", other.CaFile(), TExpect::kRefused},
      {"a relay with the first one's trust", pki.CaFile(), TExpect::kSameConnection},
      {"a relay trusting the same CA from another file", same_ca, TExpect::kNewConnection},
  };
  TIdKeptConnections kept;
  std::string first;
  for (const auto& step : steps) {
    const std::string out = Relay(kept, address, step.ca_file);
    if (step.expect == TExpect::kRefused) {
      EXPECT_EQ(out.rfind("Status: 502", 0), 0u) << step.what << ": " << out;
      EXPECT_EQ(out.find(kBody), std::string::npos) << step.what;
      continue;
    }
    ASSERT_NE(out.find(kBody), std::string::npos) << step.what << ": " << out;
    const std::string connection = ConnectionOf(out);
    ASSERT_FALSE(connection.empty()) << step.what << ": " << out;
    if (step.expect == TExpect::kFirst) first = connection;
    if (step.expect == TExpect::kSameConnection) {
      EXPECT_EQ(connection, first) << step.what;
    }
    if (step.expect == TExpect::kNewConnection) {
      EXPECT_NE(connection, first) << step.what;
    }
  }
}

}  // namespace
