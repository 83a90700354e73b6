#pragma once
// Real web servers from Debian in front of the FastCGI server, on a free loopback port, each as
// the README configures it: nginx with fastcgi_pass to a unix socket (two locations onto one
// relay, the second with `fastcgi_param TARNWICK_TARGETS public;`), lighttpd starting the program
// itself (bin-path), Apache's mod_proxy_fcgi, and Apache's mod_fcgid starting it itself. A
// missing server throws: the test fails.
#include <map>
#include <memory>
#include <string>

#include "TestUtil.h"

namespace testing_support {

class FcgiFront {
 public:
  virtual ~FcgiFront();
  int Port() const { return port_; }
  // The relay's address with `query` after "?"; `location` "/relay" or "/public".
  std::string Url(const std::string& query, const std::string& location = "/relay") const {
    return "http://127.0.0.1:" + std::to_string(port_) + location + "?" + query;
  }
  std::string ErrorLog() const { return ReadFile(work_.File("error.log")); }

 protected:
  // Starts Apache with `conf` (written to the work folder) and waits for its port.
  void StartApache(const std::string& conf);
  TempDir work_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// nginx passing /relay and /public to the FastCGI server listening on `socket`.
class NginxFcgiFront : public FcgiFront {
 public:
  explicit NginxFcgiFront(const std::string& socket);
};

// lighttpd that starts `program` itself on a socket of its own (bin-path, one process), with
// `environment` for it (bin-environment); /relay goes to it.
class LighttpdFcgiFront : public FcgiFront {
 public:
  explicit LighttpdFcgiFront(const std::string& program,
                             const std::map<std::string, std::string>& environment = {});
  // The program's copy, as it appears in the process list.
  const std::string& Program() const { return program_; }

 private:
  std::string program_;
};

// Apache (mpm_event, mod_proxy_fcgi) passing /relay to the FastCGI server on `socket`.
class ApacheFcgiFront : public FcgiFront {
 public:
  explicit ApacheFcgiFront(const std::string& socket);
};

// Apache (mpm_event, mod_fcgid) that starts `program` itself, with `environment` for it
// (FcgidInitialEnv); /relay is the program.
class ApacheFcgidFront : public FcgiFront {
 public:
  explicit ApacheFcgidFront(const std::string& program,
                            const std::map<std::string, std::string>& environment = {});
};

}  // namespace testing_support
