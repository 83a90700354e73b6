#pragma once
// HMAC-SHA256 from the platform's own library: libcrypto on POSIX systems, CNG (bcrypt.dll) on
// Windows, each loaded at the first use, so a program that never signs anything does not map it.
// One implementation per platform beside the TLS backends, which load their libraries the same
// way: OpenSSL's (IdHmac_openssl.cpp, built where the OpenSSL backend is) and Windows' own
// (IdHmac_win32.cpp).
#include <array>
#include <cstdint>
#include <string_view>

namespace IdHmac {

inline constexpr size_t kSha256Size = 32;
using TSha256 = std::array<uint8_t, kSha256Size>;

// The HMAC-SHA256 of `data` with `key`. Raises EIdHmacError when the library cannot be loaded
// or fails.
TSha256 Sha256(std::string_view key, std::string_view data);

}  // namespace IdHmac
