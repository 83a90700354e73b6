#pragma once
// A numbered reply taken apart without a connection: the lines of one reply (single or
// multi-line) as they are read, and the code its last line carries. The command exchange feeds it
// the lines it reads; a fuzz target feeds it bytes directly.
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/Classes.h"

// The code of a reply's last line: its first three characters as a number (0 when they are
// none), or 1 for "+OK" and 0 for "-ERR", the signs some protocols answer with.
int16_t ReplyCode(std::string_view last_line);

class TIdReplyParser {
 public:
  enum class TStep { More, Done, TooLong };

  // The lines go into `lines`, which is cleared first.
  explicit TIdReplyParser(TStringList& lines);

  // Takes the next non-empty line. More: the reply goes on; Done: the line ended it (a single-line
  // reply, the "NNN " line of a multi-line one, or a line shorter than four bytes); TooLong: the
  // reply's lines would exceed IdMaxLineLength together, and the line was not taken.
  TStep Add(std::string line);
  // The code of the reply's last line.
  int16_t Code() const;

 private:
  TStringList& lines_;
  std::string marker_;  // "NNN " that ends a multi-line reply; empty before the first line
  int64_t kept_ = 0;
};
