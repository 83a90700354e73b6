// The standard streams on Windows: the process's standard handles, written with WriteFile so that
// no run-time buffer or text mode stands between the relay and the web server.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "host/CgiChannel.h"

namespace {

// Writes up to `count` bytes to a standard handle. Any failure counts as the reader gone: a pipe
// whose reader closed fails with ERROR_NO_DATA or ERROR_BROKEN_PIPE (Wine: 233,
// ERROR_PIPE_NOT_CONNECTED), and nothing else a web server gives can be written to again.
ssize_t WriteHandle(DWORD which, const char* data, size_t count) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  constexpr size_t kLargestWrite = 1u << 30;
  DWORD written = 0;
  if (!::WriteFile(handle, data, static_cast<DWORD>(count < kLargestWrite ? count : kLargestWrite),
                   &written, nullptr)) {
    errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(written);
}

}  // namespace

namespace StandardStreams {

void Prepare() {
  // What goes through the C run-time (the help and version texts) passes unchanged as well: no CR
  // before LF, no end at a Ctrl-Z.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

ssize_t WriteOutput(const char* data, size_t count) {
  return WriteHandle(STD_OUTPUT_HANDLE, data, count);
}

ssize_t WriteError(const char* data, size_t count) {
  return WriteHandle(STD_ERROR_HANDLE, data, count);
}

int OutputPipe(int32_t) {
  // No splice on Windows.
  return -1;
}

bool OutputGone() {
  // A pipe's writer cannot ask whether its reader is still there without writing: the next write
  // tells.
  return false;
}

void KeepTaken() {
  // Only the FastCGI server asks, and it is not built for Windows.
}

}  // namespace StandardStreams
