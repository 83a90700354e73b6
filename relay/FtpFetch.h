#pragma once
// The FTP fetch's own helpers.
#include <string>

// Decodes %XX escapes in place, in one pass; see the implementation for odd escapes.
void percent_decode(std::string& s);
