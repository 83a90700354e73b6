#include "relay/Settings.h"

#include <cstdlib>

#ifndef TARNWICK_FTP_ANONYMOUS_PASSWORD
#define TARNWICK_FTP_ANONYMOUS_PASSWORD "tarnwick@example.com"
#endif

namespace Settings {

std::string_view AnonymousFtpPassword() {
  return TARNWICK_FTP_ANONYMOUS_PASSWORD;
}

std::string TlsTrustFile() {
  const char* file = std::getenv("SSL_CERT_FILE");
  return file != nullptr ? file : "";
}

}  // namespace Settings
