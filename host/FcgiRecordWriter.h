#pragma once
// Where a request's process writes its response: records of one request, straight onto the
// request's connection. The records are cut here, alike on every platform; the platform's part
// (FcgiRecordWriter_posix.cpp, FcgiRecordWriter_win32.cpp) puts each one on the connection whole.
// The connection is the system's handle of it: a descriptor on POSIX, a HANDLE on Windows (the
// pipe to the server of a web server's named pipe).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/FcgiRecord.h"

namespace Fcgi {

class TRecordWriter {
 public:
  TRecordWriter(std::intptr_t fd, uint16_t request_id) : fd_(fd), id_(request_id) {}
  // Writes `data` as FCGI_STDOUT (or FCGI_STDERR) records; raises EInOutError when the web
  // server has gone.
  void Stdout(std::string_view data) { Write(kStdout, data); }
  void Stderr(std::string_view data) { Write(kStderr, data); }
  // Moves `count` bytes waiting in `pipe` on as FCGI_STDOUT records, spliced from the pipe into
  // the connection behind each record header; raises EInOutError when the web server has gone.
  void SpliceStdout(int pipe, size_t count);
  // The empty records that end the streams used.
  void Close();
  std::intptr_t Fd() const { return fd_; }
  uint16_t RequestId() const { return id_; }

 private:
  void Write(uint8_t type, std::string_view data);
  std::intptr_t fd_;
  uint16_t id_;
  bool stderr_used_ = false;
};

// A pipe for the zero-copy way (read end in fds[0], write end in fds[1]), enlarged to hold
// `room` bytes where the system allows; returns the write end, or -1 when there is none.
int OpenPipe(int fds[2], int32_t room);
void ClosePipe(int fds[2]);

// One record on the connection: its kHeaderLength header bytes, then its content, from memory
// or moved on from `pipe`, however the socket takes them. Raises EInOutError when the web server
// has gone. An abort of the request that comes meanwhile waits for the record's end, so that the
// connection carries whole records only.
void SendRecord(std::intptr_t fd, const char* header, std::string_view content);
void SpliceRecord(std::intptr_t fd, const char* header, int pipe, size_t count);

}  // namespace Fcgi
