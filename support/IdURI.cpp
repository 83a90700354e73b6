/*
 * Cuts addresses into pieces by text searches whose result is a 1-based position, 0 meaning not
 * found. SplitURI turns backslashes into slashes on a copy, lets SplitAuthority take off protocol,
 * host and port, cuts what remains at its last slash, and takes the bookmark off the document
 * last. TIdURI runs the same split and keeps the normalised text beside the pieces.
 */
#include "support/IdURI.h"

#include "support/IdGlobal.h"

void NormalizeSlashes(std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsLeadByte(static_cast<unsigned char>(s[i])))
      ++i;  // the trail byte may equal a backslash and is part of the character
    else if (s[i] == '\\')
      s[i] = '/';
  }
}

THostAndPort SplitHostAndPort(std::string_view authority, TTextPosFunction find) {
  THostAndPort result;
  const size_t close = authority.find(']');
  if (authority.starts_with('[') && close != std::string_view::npos) {
    // For "[::1]:8080" close is 4, so the host is "::1" and the rest ":8080". An opening bracket
    // with no closing one falls through to the colon search.
    result.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    // Anything after the bracket but a ":" and the port cannot be read as a port either.
    result.port = std::string(rest.starts_with(':') ? rest.substr(1) : rest);
    return result;
  }
  const int colon = find(":", authority);
  // For "host:2121" the colon is at 5: four characters of host, then the port from offset 5.
  result.host = std::string(colon == 0 ? authority : authority.substr(0, colon - 1));
  if (colon != 0) result.port = std::string(authority.substr(static_cast<size_t>(colon)));
  return result;
}

TURIAuthority SplitAuthority(std::string_view uri, TTextPosFunction find) {
  TURIAuthority split;
  const int scheme_end = find("://", uri);
  if (scheme_end == 0) {
    split.rest = std::string(uri);
    return split;
  }
  split.protocol = std::string(uri.substr(0, static_cast<size_t>(scheme_end - 1)));
  const std::string_view after = uri.substr(static_cast<size_t>(scheme_end) + 2);
  const int slash = find("/", after);
  split.authority =
      SplitHostAndPort(slash == 0 ? after : after.substr(0, static_cast<size_t>(slash - 1)), find);
  if (slash != 0) split.rest = std::string(after.substr(static_cast<size_t>(slash)));
  return split;
}

namespace {

// Path is everything up to and including the last "/", Document the rest.
void CutPathAndDocument(std::string& rest, std::string& path, std::string& document) {
  const int last_slash = LastPos("/", rest);
  path = rest.substr(0, static_cast<size_t>(last_slash));
  document = rest.substr(static_cast<size_t>(last_slash));
}

}  // namespace

void SplitURI(const std::string& uri, std::string& protocol, std::string& host, std::string& path,
              std::string& document, std::string& port, std::string& bookmark) {
  // All six are results: a reused variable never keeps a piece of an earlier address.
  protocol.clear();
  host.clear();
  path.clear();
  document.clear();
  port.clear();
  bookmark.clear();

  // The results are already cleared here, so uri must not be one of them.
  std::string normalized = uri;
  NormalizeSlashes(normalized);
  TURIAuthority split = SplitAuthority(normalized, TextPos);
  protocol = std::move(split.protocol);
  host = std::move(split.authority.host);
  port = std::move(split.authority.port);
  CutPathAndDocument(split.rest, path, document);
  // The rest lost the slash that ended the authority: "a/b" gives path "a/", which becomes "/a/".
  if (path.empty() || path[0] != '/') path.insert(0, "/");

  std::string after_document = document;
  document = SplitOff(after_document, "#");
  bookmark = after_document;
}

// Expects the bare host that SplitURI gives.
std::string BracketedHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

TIdURI::TIdURI(const std::string& uri) {
  if (!uri.empty()) SetURI(uri);
}

void TIdURI::SetURI(const std::string& uri) {
  URI = uri;
  NormalizeSlashes(URI);
  ::SplitURI(URI, Protocol, Host, Path, Document, Port, Bookmark);
}
