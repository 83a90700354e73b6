#pragma once
// Base64 for the "Basic" credentials of the HTTP client.
#include <string>
#include <string_view>

// Standard Base64 of the bytes, padded with "=", on one line.
std::string EncodeBase64(std::string_view text);
