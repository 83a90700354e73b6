#pragma once
// Real proxies from Debian started by tests on free loopback ports: dante (SOCKS 4 and 5, no
// authentication), microsocks (SOCKS 5, optionally with a user name and password) and tinyproxy
// (HTTP, optionally with Basic credentials). Each is stopped by its pid when the object goes. A
// proxy that is not installed, or that does not accept connections within its bound, throws: the
// test fails rather than skips.
#include <memory>
#include <string>

#include "TestUtil.h"

namespace testing_support {

class DanteProxy {
 public:
  DanteProxy();
  ~DanteProxy();
  DanteProxy(const DanteProxy&) = delete;
  DanteProxy& operator=(const DanteProxy&) = delete;
  int Port() const { return port_; }
  // The proxy's own log, for failure messages.
  std::string Log() const;

 private:
  TempDir work_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

class MicrosocksProxy {
 public:
  // Without a user name the proxy accepts clients that offer no authentication.
  explicit MicrosocksProxy(const std::string& user = "", const std::string& password = "");
  ~MicrosocksProxy();
  MicrosocksProxy(const MicrosocksProxy&) = delete;
  MicrosocksProxy& operator=(const MicrosocksProxy&) = delete;
  int Port() const { return port_; }
  std::string Log() const;

 private:
  TempDir work_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

class TinyproxyServer {
 public:
  // Without a user name the proxy serves every loopback client. It forwards plain requests and
  // opens CONNECT tunnels to any port (no ConnectPort line: test origins use free ports).
  explicit TinyproxyServer(const std::string& user = "", const std::string& password = "");
  ~TinyproxyServer();
  TinyproxyServer(const TinyproxyServer&) = delete;
  TinyproxyServer& operator=(const TinyproxyServer&) = delete;
  int Port() const { return port_; }
  std::string Log() const;

 private:
  TempDir work_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support
