#pragma once
// Real web servers from Debian in front of the relay, each configured by one of the package's
// example files as it is: the example's text with only paths, the port and the program's
// location replaced (and, where a test sets them, the settings it passes). Each server listens
// on a free loopback port, runs in a work folder of its own and is stopped (by its pid) when the
// object goes; one that is missing or does not come up throws, so the test fails.
//
//   lighttpd   Debian's lighttpd.conf (its modules and request parsing) with an example
//   nginx      an example's http part and server part, in a server of its own
//   Apache     a copy of Debian's /etc/apache2 with its run, log and state folders in the work
//              folder, the modules enabled with a2enmod and the example with a2enconf, as the
//              README says; ConfigTest() is `apache2ctl configtest` on it
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"

namespace testing_support {

// Where the package installs what the examples name.
inline const std::string kInstalledExamples = "/usr/share/doc/tarnwick/examples";
inline const std::string kInstalledProgram = "/usr/lib/cgi-bin/tarnwick";
inline const std::string kInstalledStartPage = "/usr/share/tarnwick/";
inline const std::string kResidentSocket = "/run/tarnwick/tarnwick.sock";

// An example's text: from the sources (`folder` empty) or from `folder` (the installed one).
std::string ExampleText(const std::string& name, const std::string& folder = "");

// `text` with each `from` replaced by its `to`; throws when a `from` is not in it (the example
// has changed and would no longer be shown as written).
using Changes = std::vector<std::pair<std::string, std::string>>;
std::string Substituted(std::string text, const Changes& changes);

class WebServer {
 public:
  virtual ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  const std::string& Name() const { return name_; }
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" and `path`; the relay's link for `query` at `location`; the start
  // page.
  std::string Url(const std::string& path) const;
  std::string RelayUrl(const std::string& query,
                       const std::string& location = "/cgi-bin/tarnwick") const {
    return Url(location + "?" + query);
  }
  std::string StartPageUrl() const { return Url("/tarnwick/"); }
  // Everything the server logged so far: each of its logs, one after another.
  std::string ErrorLog() const;
  const TempDir& Work() const { return work_; }

 protected:
  explicit WebServer(std::string name);
  // Starts `argv` (with `environment` added) and waits for the port; `logs` are the files
  // ErrorLog() reads.
  void Start(const std::vector<std::string>& argv, std::vector<std::string> logs);

  std::string name_;
  TempDir work_;
  int port_ = 0;
  std::vector<std::string> logs_;
  std::vector<std::unique_ptr<Process>> processes_;  // stopped last to first
};

// lighttpd as Debian's lighttpd.conf sets it up (modules, request parsing options), then
// `conf`; with `debian_cgi`, Debian's 10-cgi.conf first, mapping /cgi-bin/ to `cgi_dir`.
class LighttpdServer : public WebServer {
 public:
  LighttpdServer(const std::string& conf, const std::string& cgi_dir = "");
};

// nginx with `http_part` in http { } and `server_part` in the server { } on the port; workers
// run as `user` (Debian's www-data, unless a test's own backend belongs to root).
class NginxServer : public WebServer {
 public:
  NginxServer(const std::string& http_part, const std::string& server_part,
              const std::string& user = "www-data");
  // Another process the server needs (a backend), stopped after the server.
  void Keep(std::unique_ptr<Process> process) {
    processes_.insert(processes_.begin(), std::move(process));
  }
};

// Apache from a copy of Debian's /etc/apache2: `modules` enabled with a2enmod, `conf` written
// to conf-available/tarnwick.conf and enabled with a2enconf; `debian_changes` applied to
// Debian's own files first (for example serve-cgi-bin.conf's /usr/lib/cgi-bin/).
class DebianApache : public WebServer {
 public:
  DebianApache(const std::vector<std::string>& modules, const std::string& conf,
               const std::map<std::string, Changes>& debian_changes = {});
  // `apache2ctl configtest` on this configuration: its output.
  std::string ConfigTest() const;
  // What an administrator would be warned of: every line of `apache2ctl configtest` but its
  // "Syntax OK", and every line of a warning or worse that the start wrote (AH00671 for an alias
  // that never matches, AH00526 for a directive in the wrong place, ...). Empty when clean.
  std::string Warnings() const;

 private:
  std::string Control(const std::string& arguments) const;
  Changes WithWorkChanges(const Changes& changes) const;
  std::string conf_dir_;
  std::string start_output_;
};

// The relay's CGI examples, the program as tarnwick in `cgi_dir` and the start page in
// `start_page` (folders without a final "/"):
// Apache with mod_cgid and apache2.conf, lighttpd with mod_cgi and lighttpd.conf, nginx with
// fcgiwrap and nginx.conf. `examples` is where the example files are read from (empty: the
// sources).
std::unique_ptr<DebianApache> ApacheCgid(const std::string& cgi_dir, const std::string& start_page,
                                         const std::string& examples = "");
std::unique_ptr<WebServer> LighttpdCgi(const std::string& cgi_dir, const std::string& start_page,
                                       const std::string& examples = "",
                                       const std::map<std::string, std::string>& environment = {});
std::unique_ptr<WebServer> NginxFcgiwrap(const std::string& cgi_dir, const std::string& start_page,
                                         const std::string& examples = "");

// The resident FastCGI server's examples: nginx (upstream and locations /cgi-bin/tarnwick and
// /public/tarnwick) and Apache's mod_proxy_fcgi passing to the server on `socket`; lighttpd's
// mod_fastcgi and Apache's mod_fcgid starting `program` themselves, with `environment` in place
// of the example's settings.
std::unique_ptr<WebServer> NginxResident(const std::string& socket);
std::unique_ptr<DebianApache> ApacheProxyFcgi(const std::string& socket);
std::unique_ptr<LighttpdServer> LighttpdFastcgi(
    const std::string& program, const std::map<std::string, std::string>& environment = {});
std::unique_ptr<DebianApache> ApacheFcgid(
    const std::string& program, const std::map<std::string, std::string>& environment = {});

}  // namespace testing_support
