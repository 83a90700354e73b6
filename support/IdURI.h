#pragma once
// Splitting an address into protocol, host, port, path, document and bookmark by simple text cuts.
#include <string>

// Every backslash becomes a slash; a trail byte of a double-byte character is never changed.
void NormalizeSlashes(std::string& s);

void SplitURI(const std::string& uri, std::string& protocol, std::string& host, std::string& path,
              std::string& document, std::string& port, std::string& bookmark);

class TIdURI {
 public:
  TIdURI() = default;
  // A non-empty text is stored and split; an empty one leaves every field empty.
  explicit TIdURI(const std::string& uri);

  void SetURI(const std::string& uri);
  static void SplitURI(const std::string& uri, std::string& protocol, std::string& host,
                       std::string& path, std::string& document, std::string& port,
                       std::string& bookmark) {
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
