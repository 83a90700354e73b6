#include "relay/UserInfo.h"

#include "relay/Escapes.h"
#include "rtl/SysUtils.h"
#include "support/IdURI.h"

namespace {

bool HoldsControlByte(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::optional<TUserInfoSpan> FindUserInfo(std::string_view address) {
  const size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const size_t authority = scheme_end + 3;
  const size_t authority_end = address.find_first_of("/?#", authority);
  const std::string_view host_part = address.substr(
      authority,
      authority_end == std::string_view::npos ? authority_end : authority_end - authority);
  const size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return TUserInfoSpan{authority, at};
}

std::string MaskUserInfo(std::string_view text, TMaskedPart part) {
  std::string masked(text);
  if (part == TMaskedPart::kAll) {
    if (const auto span = FindUserInfo(text)) masked.replace(span->offset, span->length, "***");
    return masked;
  }
  const size_t scheme_end = masked.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t at = masked.rfind('@');
  if (at != std::string::npos && at >= start) {
    const size_t colon = masked.find(':', start);
    if (colon != std::string::npos && colon < at) masked.replace(colon + 1, at - colon - 1, "***");
  }
  return masked;
}

TAddressCredentials SplitUserInfo(std::string_view address) {
  TAddressCredentials result;
  result.address = std::string(address);
  const auto span = FindUserInfo(address);
  if (!span) return result;
  result.address.erase(span->offset, span->length + 1);

  const std::string_view info = address.substr(span->offset, span->length);
  const size_t colon = info.find(':');
  TUserInfo credentials;
  credentials.user = std::string(info.substr(0, colon));
  if (colon != std::string_view::npos) credentials.password = std::string(info.substr(colon + 1));
  percent_decode(credentials.user);
  percent_decode(credentials.password);
  result.usable = !HoldsControlByte(credentials.user) && !HoldsControlByte(credentials.password) &&
                  credentials.user.size() + 1 + credentials.password.size() <= kMaxUserInfoLength;
  if (result.usable && !credentials.user.empty()) result.credentials = std::move(credentials);
  return result;
}

std::string UnusableUserInfoReason() {
  return "user information with a control byte, or longer than " +
         std::to_string(kMaxUserInfoLength) + " bytes";
}

std::string OriginOf(const std::string& address) {
  std::string protocol, host, path, document, port, bookmark;
  SplitURI(address, protocol, host, path, document, port, bookmark);
  protocol = LowerCaseAscii(protocol);
  int32_t number = StrToIntDef(port, -1);
  if (number == -1) number = protocol == "https" ? 443 : protocol == "ftp" ? 21 : 80;
  return protocol + "://" + LowerCaseAscii(host) + ":" + std::to_string(number);
}
