#include "host/FcgiUpgrade.h"

#include "support/IdException.h"

namespace Fcgi {

// No resident server on Windows, so nothing to upgrade: main refuses the options first.
void HoldServerSignals() {}

std::string ProgramFile() {
  return {};
}

int AdoptListener(const std::string&) {
  throw EIdException("--listen-fd: no FastCGI server on Windows; run tarnwick as a CGI program");
}

int AdoptReadyPipe(const std::string&, std::string& error) {
  error = "--ready-fd: no FastCGI server on Windows";
  return -1;
}

void TellServing(const std::string&, const char*, int,
                 const std::function<void(const std::string& line)>&) {}

void RemovePidFile(const std::string&) {}

}  // namespace Fcgi
