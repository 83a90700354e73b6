#pragma once
// The resident server's status page: what a request whose parameters carry TARNWICK_STATUS=on
// gets instead of a relay. The page is written in a request process, and what it shows is known
// in several: the server knows its processes and its queue, each request process what became of
// its own request. So the counts live in one block of memory that the server maps before it
// forks its first process (FcgiStatus_posix.cpp) and that every process it forks shares: the
// server sets what it knows of itself in each turn, each request process adds what became of
// its request, and the status request reads them all without asking the server anything. Each
// count is a lock-free atomic, so no process ever waits on another, and one killed at any moment
// leaves no lock held and no count half written. Counters are only ever added to (or, those the
// server keeps itself, set to its own count, which only grows).
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/Response.h"

namespace Fcgi {

struct TServerCounters {
  // Shared between processes, the counts must need no lock of the library's.
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
  static_assert(std::atomic<int64_t>::is_always_lock_free);

  // When the server started (seconds since 1970, UTC).
  std::atomic<int64_t> StartTime{0};
  // Set by the server.
  std::atomic<uint64_t> Accepted{0};
  std::atomic<uint64_t> Working{0};
  std::atomic<uint64_t> IdleProcesses{0};
  std::atomic<uint64_t> Processes{0};
  std::atomic<uint64_t> MostWorking{0};
  std::atomic<uint64_t> CapReached{0};
  std::atomic<uint64_t> Queued{0};
  std::atomic<uint64_t> QueueTimeouts{0};
  std::atomic<uint64_t> ClientRefusals{0};
  // Answers by their status, 100 to 599: added to by the request processes, and by the server
  // for the requests it refuses itself.
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;
  std::atomic<uint64_t> Answers[kStatuses] = {};
  // Added to by the request processes.
  std::atomic<uint64_t> BytesRelayed{0};
  std::atomic<uint64_t> ResumedDownloads{0};
  std::atomic<uint64_t> RefusedTargets{0};
  std::atomic<uint64_t> SignatureRefusals{0};

  // An answer of `status` (0: none went out).
  void Answered(int status);
  // A relay ended: the status its client got (0: none), the bytes of the body, and what became
  // of it.
  void Relayed(int status, int64_t bytes, const TRelayOutcome& outcome);
};

// The block shared with every process forked after the call; nullptr when the system gives none
// (the server then has no status page but serves on). It stays for the life of the process.
TServerCounters* MapServerCounters();

// The status page as a CGI response (header block and body): `format` is the request's
// QUERY_STRING: empty for text, "json", or "openmetrics" (either with "=" after it); anything
// else gets 400. `now` in seconds since 1970; `version` the program's (letters, digits and
// punctuation other than quotes and backslashes, as written into JSON and labels as it is).
std::string StatusResponse(const TServerCounters& counters, std::string_view format, int64_t now,
                           std::string_view version);

}  // namespace Fcgi
