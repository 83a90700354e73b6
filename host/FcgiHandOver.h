#pragma once
// How the FastCGI server hands a request to a request process, beside the connection's own
// socket: a message of the request's number, id, keep-connection flag and kept parameters; the
// process answers with the request's status. Both ends are this program in the same build, so
// numbers go in the machine's own byte order, four bytes each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/FcgiConnection.h"

namespace Fcgi {

// A message begins with the size of the rest (its body).
inline constexpr size_t kHandOverSizeLength = 4;

// The whole message for `request`, which the server numbered `number`.
std::string EncodeHandOver(const TRequest& request, uint32_t number);
// The body's size, from a message's first kHandOverSizeLength bytes.
uint32_t HandOverBodySize(const char* size_bytes);
// Reads a message's body; false when it is cut short or has bytes left over.
bool DecodeHandOver(std::string_view body, TRequest& request, uint32_t& number);

// The platform's part (FcgiHandOver_posix.cpp): the message goes on the request process's
// control channel together with the connection itself, which the process then holds as well.
// Sends the request and the connection to a request process; false when it is gone.
bool SendHandOver(int control, int connection, const TRequest& request, uint32_t number);
// In the request process: waits for the next request and returns its connection; -1 when the
// server closed the control channel (or broke it).
int ReceiveHandOver(int control, TRequest& request, uint32_t& number);
// The request's status (0 to 255), from the request process back to the server; false when the
// server is gone.
bool SendStatus(int control, uint32_t status);
// In the server, without waiting: false while no status has come, or when the process ended
// without one.
bool ReadStatus(int control, uint32_t& status);

}  // namespace Fcgi
