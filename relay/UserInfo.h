#pragma once
// User information in an address ("scheme://user:password@host/..."): taken off the address
// before it is fetched, percent-decoded, and given to the protocol as its credentials: Basic
// credentials for HTTP and HTTPS, the login for FTP.
#include <optional>
#include <string>
#include <string_view>

struct TUserInfo {
  std::string user;      // decoded; never empty
  std::string password;  // decoded; empty when none was given
};

struct TAddressCredentials {
  std::string address;                   // the address without its user information
  std::optional<TUserInfo> credentials;  // none without user information or with an empty user
  // False for user information that no server may be sent: a control byte, or more than
  // kMaxUserInfoLength bytes of user, colon and password.
  bool usable = true;
};

inline constexpr size_t kMaxUserInfoLength = 255;

// What the error log says about user information that is not usable, without any of it.
std::string UnusableUserInfoReason();

// Where the user information of an address stands: its offset and length, without the "@" that
// ends it; none when the authority (which ends at the first "/", "?" or "#") holds no "@".
struct TUserInfoSpan {
  size_t offset = 0;
  size_t length = 0;
};
std::optional<TUserInfoSpan> FindUserInfo(std::string_view address);

// What the log hides of user information. The two differ on purpose: a visitor's user name is
// the visitor's own, while the administrator reads which user a setting names.
enum class TMaskedPart {
  kAll,       // of an address: the whole user information of its authority
  kPassword,  // of a setting's value: what follows the first ":" after the scheme, up to the
              // last "@" (where the settings cut a value), so a password holding "/" stays hidden
};
// The text with that part written as "***".
std::string MaskUserInfo(std::string_view text, TMaskedPart part);

// Splits an address of the form scheme://[userinfo@]host... at the last "@" of its authority
// (which ends at the first "/", "?" or "#"); the user and password are split at the first ":" of
// the user information and decoded afterwards, so "%40" and "%3A" stand for "@" and ":".
TAddressCredentials SplitUserInfo(std::string_view address);

// "scheme://host:port" with the scheme and host in lower case and the port always written (the
// scheme's default when the address names none): two addresses with the same origin may share
// credentials.
std::string OriginOf(const std::string& address);
