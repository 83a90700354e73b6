#pragma once
// Splitting an address into protocol, host, port, path, document and bookmark by simple text cuts.
#include <string>
#include <string_view>

#include "support/IdGlobal.h"

// An authority without user information ("host", "host:2121", "[::1]:2121") cut into the host,
// without the brackets of an IPv6 address, and the port text. `find` looks for the port's ":"
// (see SplitAuthority).
struct THostAndPort {
  std::string host;
  std::string port;
};
THostAndPort SplitHostAndPort(std::string_view authority, TTextPosFunction find = PlainTextPos);

// An address cut at its authority, as it stands (nothing normalised or decoded): the protocol
// before "://", the authority's host and port, and the rest after the "/" that ends the
// authority (empty when none does). Without "://" the whole address is the rest. `find` is the
// search the cuts go by: TextPos, by the character set, as SplitURI cuts; PlainTextPos, byte by
// byte, as the FTP fetch cuts its decoded address.
struct TURIAuthority {
  std::string protocol;
  THostAndPort authority;
  std::string rest;
};
TURIAuthority SplitAuthority(std::string_view uri, TTextPosFunction find);

// Every backslash becomes a slash; a trail byte of a double-byte character is never changed.
void NormalizeSlashes(std::string& s);

// The host comes without the brackets of an IPv6 address ("http://[::1]:8080/" gives "::1" and
// "8080").
void SplitURI(const std::string& uri, std::string& protocol, std::string& host, std::string& path,
              std::string& document, std::string& port, std::string& bookmark);

// A host as it is written in an address, a "Host" line or a CONNECT line: an IPv6 address in
// brackets, anything else as it is.
std::string BracketedHost(const std::string& host);

class TIdURI {
 public:
  TIdURI() = default;
  // A non-empty text is stored and split; an empty one leaves every field empty.
  explicit TIdURI(const std::string& uri);

  void SetURI(const std::string& uri);
  static  // The host comes without the brackets of an IPv6 address ("http://[::1]:8080/" gives
          // "::1" and
      // "8080").
      void
      SplitURI(const std::string& uri, std::string& protocol, std::string& host, std::string& path,
               std::string& document, std::string& port, std::string& bookmark) {
    ::SplitURI(uri, protocol, host, path, document, port, bookmark);
  }

  std::string Document;
  std::string Protocol;
  std::string URI;
  std::string Port;
  std::string Path;
  std::string Host;
  std::string Bookmark;
};
