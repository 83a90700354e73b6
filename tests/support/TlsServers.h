#pragma once
// What TLS tests need: a throwaway certificate authority made with the `openssl` command at test
// time (never a committed key), nginx serving TLS with its certificates, and a scripted TLS peer
// (python3's ssl module) for behaviour that must be exact byte for byte. The HTTP proxy that
// tunnels with CONNECT is SocksServers.h's tinyproxy. A missing program throws: the test fails
// rather than skips.
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace testing_support {

// A CA and server certificates issued by it, in a temporary directory.
class TestPki {
 public:
  // The CA's key: an elliptic-curve key is made in milliseconds, an RSA key in a good part of a
  // second; Wine's crypt32 checks no ECDSA signature on a certificate.
  enum class CaKey { kEc, kRsa };
  // Makes the CA ("ca.pem").
  explicit TestPki(CaKey key = CaKey::kEc);
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  struct Issued {
    std::string certificate;  // PEM file
    std::string key;          // PEM file
  };
  // A server certificate for `subject_alt_names` (for example "IP:127.0.0.1, DNS:localhost"),
  // valid from now for `days` days (negative: it expired before it began).
  Issued Issue(const std::string& name, const std::string& subject_alt_names, int days = 2);
  // The CA's certificate: what a client given SSL_CERT_FILE trusts.
  const std::string& CaFile() const { return ca_; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string ca_;
  std::string ca_key_;
};

// Runs the openssl command with `args`; throws with its output when it fails.
void RunOpenssl(const std::vector<std::string>& args, const std::string& log_file);

// nginx on 127.0.0.1 serving `root` over TLS with the given certificate.
struct NginxTlsOptions {
  int port = 0;  // 0: a free one
  std::string certificate;
  std::string key;
  std::string protocols = "TLSv1.2 TLSv1.3";  // ssl_protocols
  std::string ciphers;                        // ssl_ciphers; empty for nginx's default
  std::string extra_locations;                // inserted in the TLS server block
  // Whole server blocks of their own (plain ones, say) inserted in the http block.
  std::string extra_servers;
  // More literal addresses the TLS server listens on at the same port ("::1", say).
  std::vector<std::string> also_listen;
};

class NginxTlsOrigin {
 public:
  NginxTlsOrigin(const std::string& root, const NginxTlsOptions& options);
  ~NginxTlsOrigin();
  int Port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  TempDir work_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// A TLS server in python3 on 127.0.0.1 that accepts one connection, completes the handshake,
// sends `answer` (after reading the client's request head when `read_request` is set) and then
// ends the stream: with a close-notify, or by closing the socket without one. The server name
// the client sent (SNI) replaces "{sni}" in the answer ("-" when none came).
class ScriptedTlsPeer {
 public:
  enum class Ending { kCloseNotify, kCloseWithoutNotify, kStaySilent };
  ScriptedTlsPeer(const TestPki::Issued& certificate, const std::string& answer, Ending ending,
                  bool read_request = true);
  ~ScriptedTlsPeer();
  int Port() const { return port_; }
  // What the script reported (its errors, for failure messages).
  std::string Log() const;

 private:
  TempDir work_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support
