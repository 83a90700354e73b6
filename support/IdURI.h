#pragma once
// Splitting an address into protocol, host, port, path, document and bookmark by simple text cuts.
#include <string>
#include <string_view>

// An authority without user information ("host", "host:2121", "[::1]:2121") cut into the host,
// without the brackets of an IPv6 address, and the port text.
struct THostAndPort {
  std::string host;
  std::string port;
};
THostAndPort SplitHostAndPort(std::string_view authority);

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
