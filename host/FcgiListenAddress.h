#pragma once
// The address the FastCGI server is told to listen on (--listen), read apart from any socket:
// "unix:PATH", "IPV4:PORT" or "[IPV6]:PORT". Whether the host part is an address the system can
// bind is for the listener to find out; the shape and the port are judged here.
#include <cstdint>
#include <string>

namespace Fcgi {

struct TListenAddress {
  // A unix socket's path; empty for TCP.
  std::string UnixPath;
  // The literal address of a TCP socket, without brackets, and its port (1 to 65535).
  std::string Host;
  uint16_t Port = 0;
};

// Raises EIdException with a message fit for one line on standard error (it begins with the
// address) when `address` has none of the three shapes or its port is not 1 to 65535.
TListenAddress ParseListenAddress(const std::string& address);

}  // namespace Fcgi
