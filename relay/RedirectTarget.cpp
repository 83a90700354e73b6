/*
 * Turns a redirect's location into the address to request next, working on text alone. Both
 * addresses are split into scheme, authority, path, query and fragment; the target then takes each
 * part from the location or from the base, and is joined again. Relative paths are first merged
 * with the base's directory and then cleaned of dot segments. No part is decoded or checked for
 * validity.
 */
#include "relay/RedirectTarget.h"

#include <cctype>

namespace {

// The flags tell an absent part from an empty one: "a?" has an empty query and keeps its "?",
// while "a" has none.
struct Reference {
  std::string scheme;
  bool has_scheme = false;
  std::string authority;
  bool has_authority = false;
  std::string path;
  std::string query;
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;
};

bool IsSchemeChar(char c, bool first) {
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

// Cuts from the outside in, and the order matters. The fragment goes before the query because a
// "?" after "#" belongs to the fragment; both go before the authority, so that in "//host?x=/y"
// the slash is not taken for the start of the path.
Reference Parse(std::string_view s) {
  Reference r;
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (size_t i = 0; i < colon && scheme; ++i) scheme = IsSchemeChar(s[i], i == 0);
    // A colon after a "/", "?" or "#" is not a scheme's.
    if (scheme) {
      r.scheme = std::string(s.substr(0, colon));
      r.has_scheme = true;
      s.remove_prefix(colon + 1);
    }
  }
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    r.fragment = std::string(s.substr(hash + 1));
    r.has_fragment = true;
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    r.query = std::string(s.substr(q + 1));
    r.has_query = true;
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    r.authority = std::string(s.substr(0, slash));
    r.has_authority = true;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  r.path = std::string(s);
  return r;
}

// Moves one segment at a time from `input` to `out`; ".." drops the last one moved. For
// "/a/b/../c", `out` grows to "/a/b", shrinks to "/a" and ends as "/a/c". At the root there is
// nothing to drop, so extra ".." vanish.
std::string RemoveDotSegments(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      // Keeps a leading "/" in the input, so "/a/b/.." ends as "/a/" with its slash.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search skips a leading "/"; starting on it would find an empty segment and the loop
      // would never advance.
      size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      out.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return out;
}

// Replaces what follows the base's last "/": "/a/b" with "c" gives "/a/c". A base with a host but
// no path gets a "/" first, so that host and path stay apart.
std::string Merge(const Reference& base, std::string_view relative) {
  if (base.has_authority && base.path.empty()) return "/" + std::string(relative);
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(relative);
  return base.path.substr(0, slash + 1) + std::string(relative);
}

}  // namespace

std::string ResolveRedirect(std::string_view base_text, std::string_view location) {
  Reference r = Parse(location);
  if (r.has_scheme) return std::string(location);
  Reference b = Parse(base_text);
  Reference t;
  t.scheme = b.scheme;
  t.has_scheme = b.has_scheme;
  if (r.has_authority) {
    t.authority = r.authority;
    t.has_authority = true;
    t.path = RemoveDotSegments(r.path);
    t.query = r.query;
    t.has_query = r.has_query;
  } else {
    t.authority = b.authority;
    t.has_authority = b.has_authority;
    // An empty path means the same document: "?p=2" changes just the query, and "#top" keeps the
    // base's query too.
    if (r.path.empty()) {
      t.path = b.path;
      t.query = r.has_query ? r.query : b.query;
      t.has_query = r.has_query || b.has_query;
    } else {
      t.path = RemoveDotSegments(r.path[0] == '/' ? r.path : Merge(b, r.path));
      t.query = r.query;
      t.has_query = r.has_query;
    }
  }
  std::string out;
  if (t.has_scheme) out += t.scheme + ":";
  if (t.has_authority) out += "//" + t.authority;
  out += t.path;
  if (t.has_query) out += "?" + t.query;
  // The fragment comes from the location alone; one on the base is dropped.
  if (r.has_fragment) out += "#" + r.fragment;
  return out;
}
