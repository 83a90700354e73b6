#pragma once
// lighttpd from Debian running the built relay as a CGI program on a free loopback port, and the
// client-side helpers the end-to-end tests use with it (curl runs, file digests, connection
// counts). A missing lighttpd or curl throws: the test fails rather than skips.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "WebServers.h"

namespace testing_support {

class CgiHost {
 public:
  // Copies `program` into a cgi-bin folder of its own (so its path names this host's processes
  // only) and serves it as /cgi-bin/tarnwick under lighttpd as the package's lighttpd.conf
  // configures it (with Debian's 10-cgi.conf), the start page from the sources at /tarnwick/.
  // `environment` is given to every run of the program (the way a site sets SSL_CERT_FILE, say).
  explicit CgiHost(const std::string& program = RelayProgram(),
                   const std::map<std::string, std::string>& environment = {});
  ~CgiHost();
  CgiHost(const CgiHost&) = delete;
  CgiHost& operator=(const CgiHost&) = delete;

  int Port() const { return port_; }
  // The address a client opens; `query` goes after "?" as it is.
  std::string Url(const std::string& query) const;
  // Path of the copied program, as it appears in the command line of every relay process.
  const std::string& ProgramPath() const { return program_; }
  // Everything lighttpd logged so far: its own error log, then its breakage log of what the CGI
  // programs wrote to their standard error.
  std::string ErrorLog() const;
  // Pids of relay processes of this host that are still running.
  std::vector<int> RelayProcesses() const;

 private:
  TempDir work_;
  std::string program_;
  int port_ = 0;
  std::unique_ptr<WebServer> server_;
};

struct CommandResult {
  int exit_code = -1;  // -1 when killed at the time limit or by a signal
  bool timed_out = false;
};

// Runs a program to its end with standard output into `out_file`; killed at `limit`.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& out_file,
                         std::chrono::milliseconds limit);

// A client's view of one response, fetched with curl: status line and headers as sent, body in
// a file (large bodies never go through memory).
struct CurlResponse {
  int curl_exit = -1;
  int status = 0;
  std::string headers;  // raw header block as received
  std::string body_file;
  // Value of the first header with this name (any letter case), or "" when there is none.
  std::string Header(const std::string& name) const;
};
// `options` go to curl before the address (a method, request headers, a range).
CurlResponse CurlGet(const std::string& url, const TempDir& dir, const std::string& name,
                     std::chrono::milliseconds limit = std::chrono::seconds(60),
                     const std::vector<std::string>& options = {});

// Size and a 64-bit FNV-1a hash of a file, read in blocks.
struct FileDigest {
  uint64_t size = 0;
  uint64_t hash = 0;
  bool operator==(const FileDigest&) const = default;
};
FileDigest DigestOf(const std::string& path);
// Writes `size` bytes of a repeatable pattern block by block and returns the path.
std::string WritePatternFile(const std::string& path, uint64_t size, unsigned seed = 1);

// Established TCP connections (IPv4) with one end on this local port.
int EstablishedConnections(int port);
// The local ends ("ADDRESS:PORT" as the kernel lists them) of the established connections to
// `port`: a test that shares a server's port with others tells its own connections by them.
std::set<std::string> ConnectionsTo(int port);

}  // namespace testing_support
