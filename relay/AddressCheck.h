#pragma once
// What makes a text an address the relay can fetch at all, told before any name is looked up: a
// scheme it knows and a port a connection can have.
#include <optional>
#include <string>
#include <string_view>

// Whether `address` begins with "http://", "https://" or "ftp://" in any letter case.
bool HasKnownScheme(std::string_view address);

// Nothing when the port of an address (the text after the host's ":") is empty, which means the
// scheme's own, or a number from 1 to 65535; otherwise what the error log says about it.
std::optional<std::string> PortProblem(std::string_view port_text);
