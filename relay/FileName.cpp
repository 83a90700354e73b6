/*
 * Finds a file name in an address or in a Content-Disposition value, and builds an inline
 * Content-Disposition value from a name. The two readers return the name decoded but otherwise as
 * given, so it may still hold slashes or control bytes; DispositionFor replaces those before it
 * quotes the name. An empty result means that there is no usable name.
 */
#include "relay/FileName.h"

#include <cstdint>

#include "relay/Escapes.h"
#include "rtl/SysUtils.h"

namespace {

// A broken escape in a name stays as written.
std::string DecodeEscapes(std::string_view text) {
  std::string out;
  PercentDecode(text, out, TBrokenEscape::kKeep);
  return out;
}

// Length of the UTF-8 sequence that starts at `i`, or 0 when the bytes there are not one.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t length = lead < 0x80                    ? 1
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                  : (lead & 0xF0) == 0xE0        ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  // The length test must come before the loop, which reads the following bytes without checking
  // the end again.
  if (length == 0 || i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return length;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A quote or backslash would end or alter the quoted string that DispositionFor writes, and a
// slash would make the name look like a path.
bool Unsafe(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '/';
}

}  // namespace

std::string NameFromAddress(std::string_view address) {
  size_t start = 0;
  const size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos) {
    // The search starts behind "://", so its slashes are not taken for the path. An address with a
    // host alone has no name.
    const size_t path = address.find('/', scheme_end + 3);
    if (path == std::string_view::npos) return {};
    start = path;
  }
  std::string_view path = address.substr(start);
  path = path.substr(0, path.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  // Decoding comes last, so that an escaped slash (%2F) stays part of the name instead of
  // splitting the path.
  return DecodeEscapes(path);
}

std::string NameFromDisposition(std::string_view value) {
  std::string plain, extended;
  // Parameters are "; name=value", the value a token or a quoted string.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t equals = value.find('=', i);
    if (equals == std::string_view::npos) break;
    const std::string name = LowerCaseAscii(Trim(value.substr(i, equals - i)));
    size_t j = equals + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string parameter;
    if (j < value.size() && value[j] == '"') {
      // Inside quotes a semicolon belongs to the value, and a backslash makes the next byte
      // literal, even a quote. The search for the next parameter then starts at the closing quote.
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        parameter += value[j];
      }
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      parameter = Trim(value.substr(j, end == std::string_view::npos ? end : end - j));
      i = end;
    }
    if (name == "filename") plain = parameter;
    if (name == "filename*") {
      // charset'language'escaped-bytes; only UTF-8 names are taken.
      const size_t quote = parameter.find('\'');
      // A missing first quote passes npos on, so the test below covers both quotes. From
      // "UTF-8'en'a%20b" the name is "a b"; the language is ignored.
      const size_t second = quote == std::string::npos ? quote : parameter.find('\'', quote + 1);
      if (second != std::string::npos &&
          LowerCaseAscii(std::string_view(parameter).substr(0, quote)) == "utf-8")
        extended = DecodeEscapes(std::string_view(parameter).substr(second + 1));
    }
  }
  // The extended name wins wherever it stands among the parameters; an empty one or one in another
  // charset leaves the plain name.
  return extended.empty() ? plain : extended;
}

std::string DispositionFor(std::string_view raw_name) {
  std::string name;
  for (const char c : raw_name) name += Unsafe(static_cast<unsigned char>(c)) ? '_' : c;
  // Tested after the replacement, so a name of just "/" has become "_" and is kept.
  if (name.empty() || name == "." || name == "..") return {};

  bool ascii = true;
  for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return "inline; filename=\"" + name + "\"";

  // An ASCII stand-in for clients that do not read the extended form: one "_" per character.
  const bool utf8 = IsUtf8(name);
  std::string fallback;
  for (size_t i = 0; i < name.size();) {
    // IsUtf8 has accepted the whole name, so the length here is at least 1 and the loop always
    // moves on. A two-byte letter before ".txt" gives "_.txt".
    const size_t n = utf8 ? Utf8SequenceAt(name, i) : 1;
    fallback += static_cast<unsigned char>(name[i]) < 0x80 ? name[i] : '_';
    i += n;
  }
  std::string out = "inline; filename=\"" + fallback + "\"";
  // The extended form claims UTF-8: bytes in another encoding get the stand-in alone.
  if (utf8) {
    out += "; filename*=UTF-8''";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                         (byte >= '0' && byte <= '9') ||
                         std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
      if (plain) {
        out += c;
      } else {
        // The high four bits pick the first digit and the low four the second: byte 0xC3 gives
        // "%C3". A "%" in the name is not in the plain set and becomes "%25", so it cannot be read
        // as an escape.
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
    }
  }
  return out;
}
