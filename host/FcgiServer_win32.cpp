// The FastCGI server is for POSIX systems only (its request processes are forked from it): on
// Windows the program is a CGI program, and asking for a server gets a one-line refusal.
#include <optional>
#include <string>

#include "host/FcgiServer.h"
#include "rtl/Exception.h"
#include "support/IdException.h"

namespace Fcgi {

namespace {

[[noreturn]] void NoServer() {
  throw EIdException("--listen: no FastCGI server on Windows; run tarnwick as a CGI program");
}

}  // namespace

void TRecordWriter::Write(uint8_t, std::string_view) {
  NoServer();
}

void TRecordWriter::SpliceStdout(int, size_t) {
  NoServer();
}

void TRecordWriter::Close() {}

int OpenPipe(int fds[2], int32_t) {
  fds[0] = fds[1] = -1;
  return -1;
}

void ClosePipe(int[2]) {}

bool ServerAvailable() {
  return false;
}

int Serve(const ServerOptions&, const RequestHandler&) {
  NoServer();
}

}  // namespace Fcgi
