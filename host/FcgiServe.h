#pragma once
// Starting the resident FastCGI server (FcgiServer.h) on this platform: FcgiServe_posix.cpp
// wires the event loop to the system's calls; Windows has no server (FcgiServe_win32.cpp).
#include "host/FcgiServer.h"

namespace Fcgi {

// False where the platform has no FastCGI server (Windows): the program is a CGI program only.
bool ServerAvailable();

// Serves until SIGTERM (or SIGINT): then it stops accepting, lets the requests under way end,
// removes its unix socket and returns 0. SIGHUP calls options.Reload and serves on.
int Serve(const ServerOptions& options, const RequestHandler& handler);

}  // namespace Fcgi
