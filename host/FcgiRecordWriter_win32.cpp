// The FastCGI server is for POSIX systems only so far: on Windows no request process writes
// records, and nothing here is reached.
#include "host/FcgiRecordWriter.h"
#include "rtl/Exception.h"

namespace Fcgi {

void SendRecord(int, const char*, std::string_view) {
  throw EInOutError("no FastCGI connection on Windows");
}

void SpliceRecord(int, const char*, int, size_t) {
  throw EInOutError("no FastCGI connection on Windows");
}

int OpenPipe(int fds[2], int32_t) {
  fds[0] = fds[1] = -1;
  return -1;
}

void ClosePipe(int[2]) {}

}  // namespace Fcgi
