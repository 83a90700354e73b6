/*
 * Passes a request together with its connection's descriptor over the control socket, and a status
 * back. The receiver takes the four size bytes along with the descriptor, then exactly that many
 * bytes of body. Only these counts mark where a message ends, so a hand-over broken off midway
 * leaves no boundary to resume from.
 */
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/FcgiHandOver.h"

namespace Fcgi {

namespace {

// Reads exactly `size` bytes; false at the end of the stream or on a failure.
bool ReadFully(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SendHandOver(int control, int connection, const TRequest& request, uint32_t number) {
  const std::string message = EncodeHandOver(request, number);
  size_t sent = 0;
  while (sent < message.size()) {
    iovec part{const_cast<char*>(message.data() + sent), message.size() - sent};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    // sendmsg may take only part of the message; attaching the descriptor to later parts too would
    // give the receiver further copies. An interrupted call has sent nothing, so its retry
    // attaches it again.
    if (sent == 0) {
      // The descriptor goes with the first byte.
      header.msg_control = room;
      header.msg_controllen = sizeof room;
      cmsghdr* rights = CMSG_FIRSTHDR(&header);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(rights), &connection, sizeof(int));
    }
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the server.
    const ssize_t n = ::sendmsg(control, &header, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

int ReceiveHandOver(int control, TRequest& request, uint32_t& number) {
  char size_bytes[kHandOverSizeLength];
  iovec part{size_bytes, sizeof size_bytes};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  header.msg_control = room;
  header.msg_controllen = sizeof room;
  ssize_t n;
  do {
    // Asks for the size bytes alone, which leaves the body in the stream for ReadFully.
    n = ::recvmsg(control, &header, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  int connection = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&connection, CMSG_DATA(c), sizeof(int));
  std::string body(n == sizeof size_bytes ? HandOverBodySize(size_bytes) : 0, '\0');
  if (n != sizeof size_bytes || connection < 0 || !ReadFully(control, body.data(), body.size()) ||
      !DecodeHandOver(body, request, number)) {
    // The descriptor may have arrived although the rest failed; it belongs to this process by then
    // and would leak if left open.
    if (connection >= 0) ::close(connection);
    return -1;
  }
  return connection;
}

bool SendStatus(int control, uint32_t status) {
  ssize_t sent;
  do {
    sent = ::send(control, &status, sizeof status, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == sizeof status;
}

bool ReadStatus(int control, uint32_t& status) {
  // Nothing there yet gives -1 and a closed channel gives 0; both come out as false, so the caller
  // cannot tell them apart here.
  const ssize_t n = ::recv(control, &status, sizeof status, MSG_DONTWAIT | MSG_WAITALL);
  return n == sizeof status;
}

}  // namespace Fcgi
