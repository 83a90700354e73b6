#pragma once
// The resident FastCGI server. One process (the server) owns the listening socket and every
// connection: it reads and answers the records, and hands each request to a request process of
// its own, which writes that request's FCGI_STDOUT and FCGI_STDERR records straight onto the
// connection. A request process runs one request at a time and then waits for the next; the
// server forks one more when none waits, and keeps no more than a few waiting. A request that
// crashes or hangs ends or holds only its own process; when the web server aborts a request or
// closes its connection, the server ends that process at once, wherever it waits, and with it
// the request's origin connection. This header holds what the server's parts share (the
// options, the handler); FcgiServe.h starts the server.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/FcgiConnection.h"
#include "host/FcgiRecordWriter.h"
#include "host/FcgiSignals.h"

namespace Fcgi {

struct TServerCounters;

// Runs one request inside a request process and returns its application status (the CGI
// program's exit code for the same inputs).
using RequestHandler = std::function<int(const TRequest& request, TRecordWriter& out)>;

struct ServerOptions {
  int ListenFd = -1;
  // A unix socket the server bound itself: removed when it stops.
  std::string UnixPath;
  // Connections served at once; more wait in the listening socket's queue.
  uint32_t MaxConns = 1024;
  // Request processes kept waiting for the next request once theirs is done; beyond these, a
  // process whose request ends goes. As many as a web server usually keeps connections open to
  // the server, so that a steady load forks none.
  uint32_t IdleProcesses = 32;
  // Request processes working at once (TARNWICK_MAX_PROCESSES). A request beyond them waits,
  // its connection open, for one to come free, up to QueueTimeMs; then it gets the 503 page.
  uint32_t MaxProcesses = 256;
  int QueueTimeMs = 10 * 1000;
  // Requests at once from one client (TARNWICK_MAX_PER_CLIENT), counted by ClientKey of their
  // REMOTE_ADDR; one more gets the 429 page. 0: no limit.
  uint32_t MaxPerClient = 0;
  // The whole CGI response to a request refused under load (`status` 503 or 429), which tells
  // the client to try again in `retry_after_seconds`. Unset: a bare status and Retry-After.
  std::function<std::string(const TRequest& request, int status, int retry_after_seconds)> Refusal;
  // A connection whose input stays incomplete (a record begun, a request whose parameters have
  // not ended) for this long is closed.
  int IncompleteInputTimeoutMs = 60 * 1000;
  // Which parameters a request keeps (the rest are read past).
  std::function<bool(std::string_view name)> Keep;
  // Lines about the server itself (a request process that crashed), without line end.
  std::function<void(const std::string& line)> Log;
  // SIGHUP: reads the settings anew; true when requests from now on are to run with what it
  // read, in request processes started after it (those under way keep theirs).
  std::function<bool()> Reload;
  // Where the server counts what it knows of itself for the status page; none: nothing.
  TServerCounters* Counters = nullptr;
  // SIGUSR2: the program file and the arguments to start it anew with; the platform adds how
  // the new server finds the listening socket and tells that it serves. Empty: no upgrade.
  std::vector<std::string> UpgradeCommand;
  // Called once the server is set up to serve, just before it takes its first connection.
  std::function<void()> Ready;
};

}  // namespace Fcgi
