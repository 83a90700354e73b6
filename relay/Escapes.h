#pragma once
// The text rules of escapes, each kept once: %XX escapes decoded (with what a broken escape
// means as the caller's rule), and texts from outside written safely onto one log line.
#include <string>
#include <string_view>

// What a "%" that is not followed by two hexadecimal digits means. The callers differ on
// purpose: an FTP address has always been read the first way, a file name must look as written,
// and a credential sent on the wire must be exactly what the administrator meant.
enum class TBrokenEscape {
  kNul,     // the "%" and up to two following bytes become one byte: their hexadecimal value, or
            // NUL when any of them is not a hexadecimal digit ("%4" at the end is the byte 4)
  kKeep,    // stays as written
  kRefuse,  // the whole text is refused, as is an escape that decodes to NUL
};

// Decodes text into out in one pass: a byte an escape produced is never looked at again, so
// "%2541" gives "%41". False only under kRefuse.
bool PercentDecode(std::string_view text, std::string& out, TBrokenEscape rule);

// Decodes in place under kNul: the decoding of an FTP address and of user information.
void percent_decode(std::string& s);

// Control bytes and backslash written as \xHH, so that a text from outside stays on one line of
// a log and cannot pass for an escape of its own.
std::string EscapeForLog(std::string_view text);
