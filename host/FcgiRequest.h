#pragma once
// One FastCGI request run as the CGI program runs: its parameters take the place of the
// environment, FCGI_STDOUT carries what standard output would, FCGI_STDERR the error-log lines,
// and the exit code becomes the application status.
#include <string_view>

#include "host/FcgiServer.h"

namespace Fcgi {

// The parameters a request keeps: the CGI request variables the relay reads and its settings.
bool RelayParameter(std::string_view name);

// Runs the relay for `request` inside the request's own process.
int RunRelayRequest(const TRequest& request, TRecordWriter& out);

}  // namespace Fcgi
