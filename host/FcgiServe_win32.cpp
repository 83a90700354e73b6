// The FastCGI server is for POSIX systems only (its request processes are forked from it): on
// Windows the program is a CGI program, and asking for a server gets a one-line refusal.
#include <string>

#include "host/FcgiServe.h"
#include "rtl/Exception.h"
#include "support/IdException.h"

namespace Fcgi {

namespace {

[[noreturn]] void NoServer() {
  throw EIdException("--listen: no FastCGI server on Windows; run tarnwick as a CGI program");
}

}  // namespace

bool ServerAvailable() {
  return false;
}

int Serve(const ServerOptions&, const RequestHandler&) {
  NoServer();
}

}  // namespace Fcgi
