#include "relay/Signature.h"

#include "http/IdBase64.h"
#include "transport/IdHmac.h"

namespace Signature {

namespace {

// The 43 characters of a signature.
std::string SignatureOf(std::string_view signed_part, std::string_view key) {
  const IdHmac::TSha256 mac = IdHmac::Sha256(key, signed_part);
  std::string text =
      EncodeBase64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

bool IsBase64Url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Equal texts of the same length, in a time that does not depend on where they differ.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

TChecked Check(std::string_view query, const std::vector<std::string>& keys, int64_t now) {
  TChecked result{TVerdict::Missing, query};
  const size_t first = query.find('.');
  if (first != kLength) return result;
  const std::string_view signature = query.substr(0, kLength);
  for (const char c : signature)
    if (!IsBase64Url(c)) return result;

  result.Verdict = TVerdict::Malformed;
  const std::string_view signed_part = query.substr(kLength + 1);
  const size_t second = signed_part.find('.');
  if (second == std::string_view::npos) return result;
  const std::string_view expires_text = signed_part.substr(0, second);
  const std::string_view address = signed_part.substr(second + 1);
  // 18 digits reach far beyond any time a link is made for, and cannot overflow.
  if (expires_text.empty() || expires_text.size() > 18 || address.empty()) return result;
  int64_t expires = 0;
  for (const char c : expires_text) {
    if (c < '0' || c > '9') return result;
    expires = expires * 10 + (c - '0');
  }
  result.Address = address;

  bool matched = false;
  for (const std::string& key : keys)
    matched |= SameBytes(SignatureOf(signed_part, key), signature);
  if (!matched)
    result.Verdict = TVerdict::Wrong;
  else if (expires != 0 && now > expires)
    result.Verdict = TVerdict::Expired;
  else
    result.Verdict = TVerdict::Valid;
  return result;
}

std::string Sign(std::string_view address, int64_t expires, std::string_view key) {
  const std::string signed_part = std::to_string(expires) + "." + std::string(address);
  return SignatureOf(signed_part, key) + "." + signed_part;
}

std::string_view VerdictText(TVerdict verdict) {
  switch (verdict) {
    case TVerdict::Valid:
      return "valid";
    case TVerdict::Missing:
      return "missing";
    case TVerdict::Malformed:
      return "malformed";
    case TVerdict::Wrong:
      return "wrong";
    case TVerdict::Expired:
      return "expired";
  }
  return "malformed";
}

}  // namespace Signature
