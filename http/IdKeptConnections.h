#pragma once
// The connections HTTP clients leave open between requests, kept for later clients of the same
// process, as a browser's or curl's connection cache keeps them: one client per request, one cache
// per process that serves requests in turn. A connection is found by its key, the client's account
// of everything that makes a connection fit a request (scheme, destination, proxy and its
// credentials, the request's own credentials, the secure channel's trust and host name); a
// client's own check then decides whether its target rules admit the connection's address. How
// many are kept and for how long is bounded. Lives in the HTTP layer because only the HTTP client
// knows, at the moment it would open a connection, where that connection would lead.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "transport/IdTCPConnection.h"

class TIdKeptConnections {
 public:
  TIdKeptConnections();
  ~TIdKeptConnections();
  TIdKeptConnections(const TIdKeptConnections&) = delete;
  TIdKeptConnections& operator=(const TIdKeptConnections&) = delete;

  // At most this many are kept: a new one closes the one kept longest.
  size_t MaxIdle = 4;
  // A connection kept longer than this is closed instead of used (origins close idle
  // connections too, nginx after 75 s, and a late close costs a repeated request).
  std::chrono::milliseconds MaxIdleTime{std::chrono::seconds(30)};

  void Keep(const std::string& key, std::unique_ptr<TIdIdleConnection> connection);
  // The connection kept last under `key` for which `fits` holds, out of the cache; none when
  // there is none. Expired ones are closed on the way.
  std::unique_ptr<TIdIdleConnection> Take(
      const std::string& key, const std::function<bool(const TIdIdleConnection&)>& fits);
  size_t Size() const { return entries_.size(); }
  // Closes every kept connection.
  void Clear() { entries_.clear(); }

 private:
  struct TEntry {
    std::string key;
    std::chrono::steady_clock::time_point since;
    std::unique_ptr<TIdIdleConnection> connection;
  };
  void Expire();

  std::list<TEntry> entries_;  // the one kept longest first
};
