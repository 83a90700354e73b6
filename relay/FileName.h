#pragma once
// The name a relayed file is saved under: the "Content-Disposition" value of its header block.
#include <string>
#include <string_view>

// The last segment of an address's path, with its %XX escapes decoded (an escape that is not
// one stays as it is); empty when the path ends in "/" or names nothing.
std::string NameFromAddress(std::string_view address);

// The file name a "Content-Disposition" value carries ("filename*=UTF-8''..." before
// "filename=..."), or empty when it names none.
std::string NameFromDisposition(std::string_view value);

// `inline; filename="NAME"` for a name, with `filename*=UTF-8''...` beside an ASCII stand-in when
// the name is not ASCII. Quotes, backslashes, slashes and control bytes become "_". Empty when
// nothing usable is left of the name.
std::string DispositionFor(std::string_view name);
