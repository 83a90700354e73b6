#pragma once
// Where a CGI request comes from: the process environment, which the web server fills for each
// run of the program. This is the only code that reads it.
#include <string>

#include "relay/Request.h"
#include "relay/Settings.h"

// The value of a variable of the process environment, or nullptr when it is not set.
const char* EnvironmentValue(const char* name);

// The request's inputs: QUERY_STRING, REQUEST_METHOD and HTTP_RANGE (the client's own "Range"
// header, passed on as a request, never read as a setting).
RelayRequest RequestFrom(const Settings::EnvironmentLookup& lookup);

// The locale name that setlocale(LC_CTYPE, "") would pick: the first non-empty of LC_ALL,
// LC_CTYPE and LANG, or "C".
std::string LocaleName();
