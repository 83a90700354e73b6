// The FastCGI server is for POSIX systems only: on Windows the program is a CGI program, and
// asking for a server gets a one-line refusal.
#include "host/FcgiListener.h"
#include "support/IdException.h"

namespace Fcgi {

int Listen(const std::string&, std::string&) {
  throw EIdException("--listen: no FastCGI server on Windows; run tarnwick as a CGI program");
}

std::optional<int> InheritedListener(const std::function<const char*(const char* name)>&) {
  // Windows hands a CGI program no listening socket.
  return std::nullopt;
}

}  // namespace Fcgi
