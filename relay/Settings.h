#pragma once
// Settings of the relay, fixed when it is built.
#include <string_view>

namespace Settings {

// The password given for anonymous FTP logins: a 20-character text shaped like an e-mail address.
// Set at build time with -DTARNWICK_FTP_ANONYMOUS_PASSWORD=...
std::string_view AnonymousFtpPassword();

// Longest QUERY_STRING value accepted; a longer one gets the address error page.
inline constexpr size_t kMaxQueryLength = 1022;

}  // namespace Settings
