#pragma once
// Signed addresses: with keys set (TARNWICK_KEYS), a request's QUERY_STRING is
// SIGNATURE.EXPIRES.ADDRESS, where SIGNATURE is the HMAC-SHA256 of the bytes EXPIRES.ADDRESS as
// they stand, in base64url without padding, and EXPIRES a Unix time in decimal (0: never).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Signature {

// Shorter keys are refused: they could be guessed.
inline constexpr size_t kMinKeyLength = 16;
// Base64url of the 32 bytes of an HMAC-SHA256, without padding.
inline constexpr size_t kLength = 43;

enum class TVerdict { Valid, Missing, Malformed, Wrong, Expired };

struct TChecked {
  TVerdict Verdict = TVerdict::Missing;
  // The ADDRESS part when the signed form could be read (a signature, a number, an address),
  // else the whole query.
  std::string_view Address;
};

// Checks `query` against every key (each one is tried, so that the time taken does not tell
// which key, or how much of a signature, matched), then its expiry against `now` (Unix time).
// Raises EIdHmacError when the platform's HMAC is not there.
TChecked Check(std::string_view query, const std::vector<std::string>& keys, int64_t now);

// The signed QUERY_STRING of `address` with `key`; `expires` 0 for a link that never expires.
std::string Sign(std::string_view address, int64_t expires, std::string_view key);

// The word the error log gives a verdict: "missing", "malformed", "wrong", "expired".
std::string_view VerdictText(TVerdict verdict);

}  // namespace Signature
