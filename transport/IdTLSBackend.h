#pragma once
// The TLS library behind TIdTLSIntercept: one backend file per library (IdTLSBackend_openssl.cpp
// on POSIX, IdTLSBackend_schannel.cpp on Windows), chosen by the build. A backend only drives its
// library over a non-blocking socket; the intercept waits for the socket, bounds the waits and
// keeps the account of each connection. The library checks the server (a trusted chain, the host
// name or address, TLS 1.2 at least): nothing here turns that off. Failures of the channel raise
// EIdTLSError in the library's own words.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class TIdSocketHandle;

namespace IdTLSBackend {

// What one call of the library came to.
enum class TStep {
  Done,       // the handshake completed, or bytes moved
  WantRead,   // nothing moved: the socket must become readable first
  WantWrite,  // nothing moved: the socket must become writable first
  Ended,      // the stream ended or failed: End() tells how
};

// The CAs a server's chain must lead to.
struct TTrust {
  // A file of PEM certificates, read whole when the context is made; empty: none.
  std::string File;
  // A directory of CAs under their hash names, read one CA at a time as a chain asks for it;
  // unset: the library's default directory, where the system keeps its CAs.
  std::optional<std::string> Directory;
};

// What every channel of one intercept shares. Making the first one loads the library.
class TContext {
 public:
  virtual ~TContext() = default;
};
std::unique_ptr<TContext> MakeContext(const TTrust& trust);

// One TLS channel over one connected socket.
class TChannel {
 public:
  virtual ~TChannel() = default;
  // One step of the handshake: Done, WantRead or WantWrite; a failed handshake raises.
  virtual TStep Handshake() = 0;
  // One read or write of the library; `moved` is the byte count when Done.
  virtual TStep Read(char* buffer, size_t size, size_t& moved) = 0;
  virtual TStep Write(const char* buffer, size_t size, size_t& moved) = 0;
  // How the call that came to Ended ends: 0 for the peer's close (with or without its
  // close-notify), -1 with the socket error in TIdStack::LastError(), or an exception for a
  // failure of the channel.
  virtual int End() = 0;
  // Forgets what the library said about the last call: its outcome shows again at the next one.
  virtual void Forget() = 0;
  // Whether a read can give bytes without the socket becoming readable first. `wants_socket`:
  // the last read ended wanting more from the socket, so that what the library holds is part of
  // a record that has not fully arrived.
  virtual bool HasBuffered(bool wants_socket) const = 0;
};
// A channel over `socket` (connected, made non-blocking by the caller) to `host`, a name or an
// address literal without brackets: an address is checked against the certificate's addresses
// and sends no server name; a name is checked against its names and sent as the server name.
std::unique_ptr<TChannel> OpenChannel(TContext& context, TIdSocketHandle& socket,
                                      const std::string& host);

// Whether this process has loaded the library.
bool LibraryLoaded();

}  // namespace IdTLSBackend
