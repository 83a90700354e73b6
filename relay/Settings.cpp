#include "relay/Settings.h"

#ifndef TARNWICK_FTP_ANONYMOUS_PASSWORD
#define TARNWICK_FTP_ANONYMOUS_PASSWORD "tarnwick@example.com"
#endif

namespace Settings {

std::string_view AnonymousFtpPassword() {
  return TARNWICK_FTP_ANONYMOUS_PASSWORD;
}

}  // namespace Settings
