#pragma once
// One relay as a call: the request's inputs, the settings and an output channel in, the response
// written through the channel, the exit status out. Nothing of one call outlives it, so a
// resident process can make one call per request.
#include <exception>
#include <string>
#include <string_view>

#include "relay/OutputChannel.h"
#include "relay/Request.h"
#include "relay/Response.h"
#include "relay/Settings.h"

class TIdKeptConnections;

// Reads the address from QUERY_STRING, fetches, relays, writes the fallback page, logs a failure
// on the channel, ends the channel and returns the exit status: 0, or 1 when the output failed.
// An exception that escapes the fetch is reported on the output and gives 1. What became of the
// relay goes to `outcome` when one is given. `kept`, when given, keeps origin connections from
// one call to the next (a process that serves requests in turn); they carry nothing of a request.
int RunRelay(const RelayRequest& request, const Settings::TRelaySettings& settings,
             TOutputChannel& channel, TRelayOutcome* outcome = nullptr,
             TIdKeptConnections* kept = nullptr);

// The whole CGI response to a request that the resident server refuses under load without
// running the relay: the 503 page (no request process came free in time) or the 429 page (the
// client has as many requests under way as it may), with "Retry-After", in the language that
// the request's TARNWICK_PAGES and Accept-Language choose.
std::string LoadRefusal(const Settings::EnvironmentLookup& lookup, int status,
                        int retry_after_seconds);

class TMyTransfer;
// The fetch the address calls for (FTP or HTTP) on `transfer`, then the relay of what is staged,
// whatever way the fetch ended. Returns what escaped the fetch (or the relay), with the
// transfer's failure recorded.
std::exception_ptr FetchAndFlush(TMyTransfer& transfer, const std::string& target_url);

// The address from QUERY_STRING's value: trimmed, and reversed unless it begins with "http://",
// "https://" or "ftp://" in any letter case.
std::string NormalizeAddress(std::string_view query_value);
