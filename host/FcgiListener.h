#pragma once
// Where the FastCGI server's connections come from: a socket it binds itself (--listen), or the
// listening socket it was started with.
#include <functional>
#include <optional>
#include <string>

namespace Fcgi {

// Binds and listens on "unix:PATH", "IPV4:PORT" or "[IPV6]:PORT"; raises EIdException with a
// message fit for one line on standard error when the address is malformed or cannot be bound.
// `unix_path` receives the path of a unix socket.
int Listen(const std::string& address, std::string& unix_path);

// The listening socket the process was started with: descriptor 3 under systemd's socket
// activation (LISTEN_PID is this process, LISTEN_FDS is 1), or descriptor 0 when it is a
// listening socket (the FastCGI convention); none when the process was not started as a server.
// `environment` looks up LISTEN_PID and LISTEN_FDS.
std::optional<int> InheritedListener(
    const std::function<const char*(const char* name)>& environment);

}  // namespace Fcgi
