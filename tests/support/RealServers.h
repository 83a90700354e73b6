#pragma once
// Real servers from Debian started by tests on loopback: nginx as an HTTP origin and vsftpd as an
// anonymous FTP server. Each is stopped (by its pid) when the object goes. A server that is not
// installed, or does not come up within its bound, throws: the test fails rather than skips.
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace testing_support {

// The lines the relay passes on for a file that nginx serves (its date, entity tag and range
// support) or that vsftpd serves (its date from MDTM, range support), followed by the guard
// lines: what follows the name line of the file's header block.
std::string NginxFileLines(const std::string& path);
std::string VsftpdFileLines(const std::string& path);

class NginxOrigin {
 public:
  // Serves `root` on 127.0.0.1 at a free port; `extra_locations` is inserted in the server block
  // (for example "location = /old { return 302 /new; }").
  explicit NginxOrigin(const std::string& root, const std::string& extra_locations = "");
  // The same on each of `listen_ips` (IPv4 or IPv6 literals) at one port, free on 127.0.0.1.
  NginxOrigin(const std::string& root, const std::string& extra_locations,
              const std::vector<std::string>& listen_ips);
  ~NginxOrigin();
  int Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  TempDir work_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// vsftpd on 127.0.0.1:21 (the relay's port for an address without one), anonymous, serving `root`
// read-only; with `ipv6`, on [::1]:21 instead. Needs root; tests that use it run one at a time.
class VsftpdServer {
 public:
  explicit VsftpdServer(const std::string& root, bool ipv6 = false);
  ~VsftpdServer();
  static constexpr int kPort = 21;

 private:
  TempDir work_;
  std::string ip_;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support
