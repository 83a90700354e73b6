// The FTP fetch: anonymous login, then a file (octet stream with its size) or a directory
// listing (plain text), streamed through the staging stream.
#include <string>
#include <string_view>

#include "relay/Pages.h"
#include "relay/Settings.h"
#include "relay/Tarnwick.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

void percent_decode(std::string& s) {
  // One pass: a produced byte is never looked at again, so "%2541" gives "%41", not "A".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    const size_t digits = std::min<size_t>(2, s.size() - i - 1);
    int value = 0;
    bool valid = digits > 0;
    for (size_t k = 1; k <= digits && valid; ++k) {
      int d = HexValue(s[i + k]);
      valid = d >= 0;
      value = value * 16 + (valid ? d : 0);
    }
    s.replace(i, 1 + digits, 1, static_cast<char>(valid ? value : 0));
  }
}

void TMyTransfer::ftp_get(const std::string& address) {
  TIdFTP& ftp = *IdFTP1;
  std::string decoded = address;
  percent_decode(decoded);

  const std::string rest = decoded.size() > 6 ? decoded.substr(6, 512) : std::string();
  const size_t slash = rest.find('/');
  std::string host = slash == std::string::npos ? std::string() : rest.substr(0, slash);
  // An IPv6 address stands in brackets; the client takes it without them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string path = slash == std::string::npos ? rest : rest.substr(slash);
  const bool wants_file = path.empty() || path.back() != '/';

  // A decoded line break would end the command it is sent in and start another: refuse the
  // address before anything reaches the server.
  if (HoldsLineBreak(path)) {
    stage_text(wants_file ? Pages::FtpFileError(decoded) : Pages::FtpChangeDirectoryError(decoded));
    return;
  }

  if (ftp.IsConnected()) ftp.Logout();
  ftp.User = "anonymous";
  ftp.Password = std::string(Settings::AnonymousFtpPassword());
  ftp.Host = host;
  ftp.SetTransferType(ftBinary);
  try {
    ftp.ConnectAndLogin(true);
  } catch (...) {
    stage_text(Pages::FtpConnectError(decoded));
    return;
  }

  if (wants_file) {
    try {
      stage_text(Pages::kFtpFileHeader);
      const int64_t size = ftp.QueryFileSize(path);
      // Without a size there is no valid length to announce: the header block just ends.
      stage_text(size >= 0 ? Pages::FtpLengthHeader(size)
                           : std::string(Pages::kFtpUnknownLengthHeader));
      ftp.Retrieve(path, *Stream1);
    } catch (...) {
      stage_text(Pages::FtpFileError(decoded));
    }
  } else {
    if (path.size() > 2) {
      path.pop_back();
      try {
        ftp.ChangeDirectory(path);
      } catch (...) {
        stage_text(Pages::FtpChangeDirectoryError(decoded));
        ftp.Logout();
        return;
      }
    }
    ftp.SetTransferType(ftASCII);
    TStringList listing;
    try {
      stage_text(Pages::kFtpListingHeader);
      ftp.ListDirectory(listing, "", true);
      Stream1->WriteText(listing.Text());
      write_data(*Stream1);
    } catch (...) {
      stage_text(Pages::FtpListingError(decoded));
    }
  }
  ftp.Logout();
}
