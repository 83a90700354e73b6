// Records on Windows go from a request process to the server of a web server's named pipe
// (FcgiPipe_win32.cpp) over an anonymous pipe, the request process's standard output; the server
// passes whole records on. Windows has no splice: the zero-copy way is never offered.
#include <windows.h>

#include <cstring>
#include <string>

#include "host/FcgiRecordWriter.h"
#include "rtl/Exception.h"

namespace Fcgi {

void SendRecord(std::intptr_t fd, const char* header, std::string_view content) {
  // Header and content in one write: half as many calls.
  char record[kHeaderLength + kMaxContentLength];
  std::memcpy(record, header, kHeaderLength);
  std::memcpy(record + kHeaderLength, content.data(), content.size());
  const char* data = record;
  size_t left = kHeaderLength + content.size();
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(fd), data, static_cast<DWORD>(left), &written,
                     nullptr) ||
        written == 0)
      throw EInOutError("I/O error " + std::to_string(::GetLastError()));
    data += written;
    left -= written;
  }
}

void SpliceRecord(std::intptr_t, const char*, int, size_t) {
  throw EInOutError("no splice on Windows");
}

int OpenPipe(int fds[2], int32_t) {
  fds[0] = fds[1] = -1;
  return -1;
}

void ClosePipe(int[2]) {}

}  // namespace Fcgi
