#pragma once
// Settings of the relay, fixed when it is built.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Settings {

// The password given for anonymous FTP logins: a 20-character text shaped like an e-mail address.
// Set at build time with -DTARNWICK_FTP_ANONYMOUS_PASSWORD=...
std::string_view AnonymousFtpPassword();

// Receive block of both clients: the staged data, and so the relay's memory, is bounded by it,
// and larger blocks mean fewer system calls per byte relayed.
inline constexpr int32_t kReceiveBlockSize = 128 * 1024;

// The file of trusted CAs that the web server names for the programs it runs, as OpenSSL's
// programs take it (SSL_CERT_FILE); empty when none is named. The certificate directory
// (SSL_CERT_DIR) is read by the TLS library itself.
std::string TlsTrustFile();

// Longest QUERY_STRING value accepted; a longer one gets the address error page.
inline constexpr size_t kMaxQueryLength = 1022;

}  // namespace Settings
