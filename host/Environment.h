#pragma once
// Where a CGI request comes from: the process environment, which the web server fills for each
// run of the program. This is the only code that reads it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/OutputChannel.h"
#include "relay/Request.h"
#include "relay/Response.h"
#include "relay/Settings.h"

class TIdKeptConnections;

// The value of a variable of the process environment, or nullptr when it is not set.
const char* EnvironmentValue(const char* name);

// The request's inputs: QUERY_STRING, REQUEST_METHOD, and the client's own "Range", "If-Range"
// and "Accept-Language" headers (HTTP_RANGE, HTTP_IF_RANGE, HTTP_ACCEPT_LANGUAGE), read as the
// request's, never as settings.
RelayRequest RequestFrom(const Settings::EnvironmentLookup& lookup);

// What the host that runs a relay adds to it.
struct TRunHooks {
  // Logged first (without line end), where the settings' own lines go: those of the settings
  // file read for this run.
  std::vector<std::string> EarlyLines;
  // Called as the response's last bytes are about to go out (see TAccessChannel).
  std::function<void()> Completing;
  // The resident server's status page (a whole CGI response) in the format the request's
  // QUERY_STRING names, for TARNWICK_STATUS=on; unset where there is no server to describe.
  std::function<std::string(std::string_view format)> StatusPage;
  // Told, when the run has ended, the status its client got and the body bytes relayed to it
  // (none for a status page).
  std::function<void(int status, int64_t bytes, const TRelayOutcome& outcome)> Ended;
  // Where the origin connections of one run wait for the process's next runs (used, not owned);
  // none: nothing is kept.
  TIdKeptConnections* Kept = nullptr;
};

// Runs one relay whose request and settings `lookup` gives, with `channel` as its output: the
// settings' own lines and the relay's go to the channel's log and, when TARNWICK_LOG_FILE names
// one, to that file as well (a file that cannot be opened gets one line on the channel's log).
// Returns the exit status.
int RunRelayFrom(const Settings::EnvironmentLookup& lookup, TOutputChannel& channel,
                 const TRunHooks& hooks = {});

// The locale name that setlocale(LC_CTYPE, "") would pick: the first non-empty of LC_ALL,
// LC_CTYPE and LANG, or "C".
std::string LocaleName();
