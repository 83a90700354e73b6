/*
 * Puts records on a POSIX socket, from memory or spliced from a pipe. Each record is bracketed by
 * RecordBegun and RecordDone, and an error in between goes through RecordCut before it is raised.
 * Only EINTR is retried, so the connection must be a blocking one: EAGAIN would count as a
 * failure.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "host/FcgiRecordWriter.h"
#include "host/FcgiSignals.h"
#include "rtl/Exception.h"

namespace Fcgi {

namespace {

// For use after RecordBegun only: the throw skips RecordDone, so RecordCut has to come first.
[[noreturn]] void RaiseOutputError(int error) {
  RecordCut();
  throw EInOutError("I/O error " + std::to_string(error));
}

// Sends every byte of the parts, however the socket takes them.
void SendAll(int fd, iovec* parts, int count) {
  size_t left = 0;
  for (int i = 0; i < count; ++i) left += parts[i].iov_len;
  int index = 0;
  while (left > 0) {
    msghdr message{};
    message.msg_iov = parts + index;
    message.msg_iovlen = static_cast<size_t>(count - index);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) RaiseOutputError(sent < 0 ? errno : EIO);
    left -= static_cast<size_t>(sent);
    size_t done = static_cast<size_t>(sent);
    // Steps over the parts sent whole, empty ones included, then trims the one cut short. With a
    // header of 8 and content of 100, 50 bytes sent leave the content to go on at offset 42 with
    // 58 left.
    while (index < count && done >= parts[index].iov_len) {
      done -= parts[index].iov_len;
      ++index;
    }
    if (index < count) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + done;
      parts[index].iov_len -= done;
    }
  }
}

}  // namespace

void SendRecord(std::intptr_t fd, const char* header, std::string_view content) {
  iovec parts[2] = {{const_cast<char*>(header), kHeaderLength},
                    {const_cast<char*>(content.data()), content.size()}};
  RecordBegun();
  SendAll(static_cast<int>(fd), parts, 2);
  RecordDone();
}

void SpliceRecord(std::intptr_t connection, const char* header, int pipe, size_t count) {
  const int fd = static_cast<int>(connection);
  iovec part{const_cast<char*>(header), kHeaderLength};
  RecordBegun();
  SendAll(fd, &part, 1);
  size_t left = count;
  while (left > 0) {
    // The header has already promised `count` bytes, so a pipe that runs dry with its write end
    // closed (0 moved) is an error, not an end.
    const ssize_t moved = ::splice(pipe, nullptr, fd, nullptr, left, SPLICE_F_MOVE);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && errno == EINVAL) {
      // A connection that takes no splice gets the bytes copied.
      char block[16 * 1024];
      const ssize_t got = ::read(pipe, block, std::min(left, sizeof block));
      if (got <= 0) RaiseOutputError(got < 0 ? errno : EIO);
      iovec copied{block, static_cast<size_t>(got)};
      SendAll(fd, &copied, 1);
      left -= static_cast<size_t>(got);
      continue;
    }
    if (moved <= 0) RaiseOutputError(moved < 0 ? errno : EIO);
    left -= static_cast<size_t>(moved);
  }
  RecordDone();
}

int OpenPipe(int fds[2], int32_t room) {
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Marks both ends as absent, so that ClosePipe passes them over.
    fds[0] = fds[1] = -1;
    return -1;
  }
  ::fcntl(fds[1], F_SETPIPE_SZ, room);
  return fds[1];
}

void ClosePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace Fcgi
