#pragma once
// Where a CGI request comes from: the process environment, which the web server fills for each
// run of the program. This is the only code that reads it.
#include <functional>
#include <string>
#include <vector>

#include "relay/OutputChannel.h"
#include "relay/Request.h"
#include "relay/Settings.h"

// The value of a variable of the process environment, or nullptr when it is not set.
const char* EnvironmentValue(const char* name);

// The request's inputs: QUERY_STRING, REQUEST_METHOD, and the client's own "Range", "If-Range"
// and "Accept-Language" headers (HTTP_RANGE, HTTP_IF_RANGE, HTTP_ACCEPT_LANGUAGE), read as the
// request's, never as settings.
RelayRequest RequestFrom(const Settings::EnvironmentLookup& lookup);

// Runs one relay whose request and settings `lookup` gives, with `channel` as its output: the
// settings' own lines and the relay's go to the channel's log and, when TARNWICK_LOG_FILE names
// one, to that file as well (a file that cannot be opened gets one line on the channel's log).
// `early_lines` (without line end) are logged first, where the settings' own lines go: those of
// the settings file read for this run. Returns the exit status.
// `completing`, when given, is called as the response's last bytes are about to go out (see
// TAccessChannel).
int RunRelayFrom(const Settings::EnvironmentLookup& lookup, TOutputChannel& channel,
                 const std::vector<std::string>& early_lines = {},
                 const std::function<void()>& completing = {});

// The locale name that setlocale(LC_CTYPE, "") would pick: the first non-empty of LC_ALL,
// LC_CTYPE and LANG, or "C".
std::string LocaleName();
