#pragma once
// Message header lines ("Name: value"), one line per entry, in the order they were added. Lookup
// ignores case; reading a value joins its continuation lines; writing a value wraps long lines.
#include <string>
#include <string_view>

#include "rtl/Classes.h"

class TIdHeaderList : public TStringList {
 public:
  TIdHeaderList() = default;

  // Fixed by construction.
  std::string Separator = ": ";  // written between name and value; ":" is searched for
  bool JoinContinuations = true;
  bool WrapLongLines = true;
  int WrapWidth = 78;

  // Index of the first line whose name equals `name` ignoring case, or -1.
  int FindHeader(std::string_view name) const;
  // The text before the first ":" of the line, untrimmed ("" when it has none).
  std::string HeaderNameAt(int index) const;
  // The value of the line with its continuation lines joined; "" for a negative index.
  std::string HeaderValueAt(int index) const;
  std::string HeaderValue(std::string_view name) const;
  // Replaces the first entry of that name (appending one when absent); an empty value removes it.
  void SetHeaderValue(const std::string& name, const std::string& value);
  // Deletes the continuation lines that follow line `index`.
  void RemoveContinuations(int index);
  // Wraps `text` and puts it in place of line `index`, continuation lines right after it.
  void InsertWrapped(const std::string& text, int index);

  // A non-empty line that begins with a blank or a tab.
  static bool IsContinuation(std::string_view line);
};
