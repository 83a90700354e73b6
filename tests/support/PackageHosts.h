#pragma once
// Web servers from Debian that run the relay as the installed package places it
// (/usr/lib/cgi-bin/tarnwick, start page in /usr/share/tarnwick), each configured by the
// package's own example for it, on a free loopback port. Each is stopped (by its pid) when the
// object goes; one that is missing or does not come up throws, so the test fails.
#include <memory>
#include <string>

#include "TestUtil.h"

namespace testing_support {

// Where the package puts its example configurations.
inline const std::string kInstalledExamples = "/usr/share/doc/tarnwick/examples";

class PackageHost {
 public:
  virtual ~PackageHost() = default;
  virtual std::string Name() const = 0;
  int Port() const { return port_; }
  // The relay link for `query`, and the start page.
  std::string RelayUrl(const std::string& query) const;
  std::string StartPageUrl() const;
  // The server's own error log, for failure messages.
  virtual std::string Log() const = 0;

 protected:
  int port_ = 0;
};

// Apache with mod_cgid and the example included as it is.
class ApachePackageHost : public PackageHost {
 public:
  ApachePackageHost();
  ~ApachePackageHost() override;
  std::string Name() const override { return "apache2"; }
  std::string Log() const override;

 private:
  TempDir work_;
  std::unique_ptr<Process> process_;
};

// lighttpd set up as Debian's lighttpd.conf and its 10-cgi.conf set it up, with the example
// included as it is.
class LighttpdPackageHost : public PackageHost {
 public:
  LighttpdPackageHost();
  ~LighttpdPackageHost() override;
  std::string Name() const override { return "lighttpd"; }
  std::string Log() const override;

 private:
  TempDir work_;
  std::unique_ptr<Process> process_;
};

// nginx with fcgiwrap; the example's blocks are included with the fcgiwrap socket moved from
// /run into this host's own folder.
class NginxFcgiwrapPackageHost : public PackageHost {
 public:
  NginxFcgiwrapPackageHost();
  ~NginxFcgiwrapPackageHost() override;
  std::string Name() const override { return "nginx+fcgiwrap"; }
  std::string Log() const override;

 private:
  TempDir work_;
  std::unique_ptr<Process> fcgiwrap_;
  std::unique_ptr<Process> nginx_;
};

}  // namespace testing_support
