// The FTP fetch: a login (anonymous, or the address's user and password), then a file (octet stream
// with its size, from a restart point when the client asked for one) or a directory listing (plain
// text), streamed through the staging stream.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "relay/AddressCheck.h"
#include "relay/Escapes.h"
#include "relay/Failure.h"
#include "relay/FileName.h"
#include "relay/FtpFetch.h"
#include "relay/LineEndStream.h"
#include "relay/Pages.h"
#include "relay/Resume.h"
#include "relay/Settings.h"
#include "relay/Transfer.h"
#include "relay/UserInfo.h"
#include "rtl/SysUtils.h"
#include "support/IdException.h"
#include "support/IdURI.h"

namespace {

// "ftp://" and at most 512 characters after it.
constexpr size_t kAddressLimit = 6 + 512;

bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A refusal of the file system family (550 not found or no access, 553 name not allowed, ...)
// means the file or directory is not there for us; any other failure is the gateway's.
FailureKind FtpFailureKind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EIdProtocolReplyError& e) {
    if (e.ReplyCode / 10 == 55) return FailureKind::kNotFound;
  } catch (...) {
  }
  return KindOf(failure);
}

// The date of an MDTM time (YYYYMMDDhhmmss, UTC) as HTTP writes it, "Sun, 06 Nov 1994 08:49:37
// GMT"; empty for none or one that names no real date.
std::string HttpDateOf(const std::string& stamp) {
  if (stamp.size() != 14) return std::string();
  const auto field = [&stamp](size_t at, size_t length) {
    return std::stoi(stamp.substr(at, length));
  };
  const int year = field(0, 4), month = field(4, 2), day = field(6, 2);
  const int hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60)
    return std::string();
  // Days since 1970-01-01 of the proleptic Gregorian calendar, for the day of the week.
  const int y = month <= 2 ? year - 1 : year;
  const int era = y / 400;
  const int year_of_era = y - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const long days = static_cast<long>(era) * 146097 + day_of_era - 719468;
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[96];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[days % 7], day,
                kMonths[month - 1], year, hour, minute, second);
  return text;
}

// The client's "If-Range" holds when it names the date the relay gives for the file; an entity
// tag never does (an FTP file has none), nor does any date when the server gave none.
bool IfRangeHolds(const std::optional<std::string>& if_range, const std::string& last_modified) {
  return !if_range || (!last_modified.empty() && Trim(*if_range) == last_modified);
}

// The client's part ends before the file does: the transfer stops after the part's last byte.
DECLARE_EXCEPTION_CLASS(EPartComplete, EIdException);

// Passes a part's bytes on to the staging stream and stops the transfer after the last of them,
// closing the data connection, rather than reading the file to its end.
class TPartStream : public TStream {
 public:
  TPartStream(TStream& target, int64_t length) : target_(target), left_(length) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t take = std::min(count, left_);
    target_.WriteBuffer(buffer, take);
    left_ -= take;
    taken_ += count;
    if (left_ == 0) throw EPartComplete("part complete");
    return count;
  }
  int64_t Size() const override { return taken_; }
  void SetSize(int64_t) override {}
  int64_t Position() const override { return taken_; }
  void SetPosition(int64_t) override {}

 private:
  TStream& target_;
  int64_t left_;
  int64_t taken_ = 0;
};

// The file at `path`: its size and date for the header block, then all of it or the part the
// client asked for, resumed where its data connection breaks.
void ftp_get_file(TMyTransfer& transfer, const std::string& address, const std::string& decoded,
                  const std::string& path) {
  TIdFTP& ftp = *transfer.IdFTP1;
  TRelayResponse& response = transfer.response;
  const ClientRequest& request = transfer.request;
  try {
    transfer.set_step("size");
    const int64_t size = ftp.QueryFileSize(path);
    transfer.set_step("mdtm");
    const std::string modified = HttpDateOf(ftp.QueryModifiedTime(path));
    Pages::FileHead head;
    head.content_type = std::string(Pages::kFileType);
    // Without a size there is no valid length to announce, and no part to ask for.
    if (size >= 0) {
      head.content_length = size;
      head.accept_ranges = "bytes";
    }
    head.file_name = DispositionFor(NameFromAddress(path));
    head.last_modified = modified;
    // The part of the file to send; none: all of it.
    std::optional<ByteRange::Span> part;
    if (request.range && size >= 0 && !request.head_only &&
        IfRangeHolds(request.if_range, modified)) {
      part = request.range->Within(size);
      transfer.set_step("rest");
      if (!part) {
        // No byte of the file lies in the range: the client learns the length and stops.
        Pages::TPage page = Pages::FtpFileError(StatusOf(FailureKind::kNotSatisfiable), decoded);
        page.content_range = "bytes */" + std::to_string(size);
        transfer.fail(
            address,
            "range " + request.range->Text() + " lies beyond the size " + std::to_string(size),
            page);
        ftp.Logout();
        return;
      }
      // A server that will not restart sends the whole file, and the client is told so.
      if (part->first > 0 && !ftp.RequestRestart(part->first)) part.reset();
    }
    if (part) {
      head.status = 206;
      head.content_range = "bytes " + std::to_string(part->first) + "-" +
                           std::to_string(part->last) + "/" + std::to_string(size);
      head.content_length = part->last - part->first + 1;
    }
    // A file (or part) longer than TARNWICK_MAX_SIZE is refused before its first byte.
    if (head.content_length) {
      transfer.set_step("size");
      response.KnownFileLength(*head.content_length);
    }
    const std::string block = Pages::HeaderBlock(head);
    response.HoldFileHead([block] { return block; });
    if (!request.head_only) {
      transfer.set_step("retr");
      const int64_t body_base = response.FileBytesWritten();
      std::exception_ptr broke;
      // A part that ends before the file is cut after its last byte.
      const bool cut = part && part->last < size - 1;
      try {
        if (cut) {
          TPartStream piece(response.Staged(), part->last - part->first + 1);
          try {
            transfer.receive_body([&] { ftp.Retrieve(path, piece); });
          } catch (const EPartComplete&) {
            // The server learns of the end when its data connection closes; the control
            // connection's reply is not waited for, since the logout follows.
            response.Flush();
          }
        } else {
          transfer.receive_body([&] { ftp.Retrieve(path, response.Staged()); });
        }
      } catch (...) {
        broke = std::current_exception();
      }
      // A data connection that broke off, or ended before the size, after the header block
      // went out: the rest is asked for again from where it broke. (A cut part is not: what
      // would resume it reads to the file's end.)
      if (size > 0 && response.FileStarted() && !cut) {
        const int64_t first = part ? part->first : 0;
        response.Flush();
        const bool short_file = first + (response.FileBytesWritten() - body_base) < size;
        // What could not be healed ends the output short; `broke` then says why.
        if ((broke || short_file) &&
            resume_ftp(transfer, address, path, size, first, body_base, broke))
          broke = nullptr;
      }
      if (broke) std::rethrow_exception(broke);
    }
    response.CommitFileHead();
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    transfer.fail(address, ReasonOf(e), Pages::FtpFileError(StatusOf(FtpFailureKind(e)), decoded));
  }
}

// The listing of the directory `path` (ending in "/"), line by line as it comes.
void ftp_get_listing(TMyTransfer& transfer, const std::string& address, const std::string& decoded,
                     std::string path) {
  TIdFTP& ftp = *transfer.IdFTP1;
  TRelayResponse& response = transfer.response;
  const ClientRequest& request = transfer.request;
  if (path.size() > 2) {
    path.pop_back();
    transfer.set_step("cwd");
    try {
      ftp.ChangeDirectory(path);
    } catch (...) {
      const std::exception_ptr e = std::current_exception();
      transfer.fail(address, ReasonOf(e),
                    Pages::FtpChangeDirectoryError(StatusOf(FtpFailureKind(e)), decoded));
      return;
    }
  }
  Pages::FileHead head;
  head.content_type = std::string(Pages::kListingType);
  const std::string block = Pages::HeaderBlock(head);
  response.HoldFileHead([block] { return block; });
  if (request.head_only) {
    response.CommitFileHead();
    return;
  }
  ftp.SetTransferType(ftASCII);
  // Every line goes out as soon as it is complete, ending in CR LF (the header block with the
  // first one), so that a visitor sees a slow listing grow and memory stays bounded by the
  // receive block whatever the listing's size.
  TLineEndStream listing(response.Staged(), [&response] { response.Flush(); });
  transfer.set_step("list");
  try {
    ftp.ListDirectory(listing, "", true);
    listing.Finish();
    response.Flush();
    response.CommitFileHead();
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    transfer.fail(address, ReasonOf(e), Pages::FtpListingError(StatusOf(KindOf(e)), decoded));
  }
}

}  // namespace

void ftp_get(TMyTransfer& transfer, const std::string& address) {
  TIdFTP& ftp = *transfer.IdFTP1;
  std::string decoded = address;
  percent_decode(decoded);
  // User information is the login, never a part of the host; it is taken off before anything is
  // decoded, so that its escapes cannot make a "@" or "/" of the address.
  const TAddressCredentials split = SplitUserInfo(address);
  if (!split.usable) {
    transfer.set_step("address");
    transfer.fail(address, UnusableUserInfoReason(),
                  Pages::FtpConnectError(StatusOf(FailureKind::kBadAddress), address));
    return;
  }
  std::string target = split.address;
  percent_decode(target);

  // The decoded address is read up to 512 characters after its "ftp://", and cut byte by byte:
  // the host ends at the first "/", which begins the path; without one the path is the root. An
  // IPv6 address stands in brackets; the client takes it without them, and the port apart.
  const TURIAuthority cut =
      SplitAuthority(std::string_view(target).substr(0, kAddressLimit), PlainTextPos);
  const THostAndPort& authority = cut.authority;
  const std::string& host = authority.host;
  const std::string path = "/" + cut.rest;
  const bool wants_file = path.back() != '/';

  // A decoded line break would end the command it is sent in and start another: refuse the
  // address before anything reaches the server.
  if (HoldsLineBreak(path)) {
    transfer.set_step("address");
    const int status = StatusOf(FailureKind::kBadAddress);
    transfer.fail(address, "line break in the path",
                  wants_file ? Pages::FtpFileError(status, decoded)
                             : Pages::FtpChangeDirectoryError(status, decoded));
    return;
  }

  if (const std::optional<std::string> problem = PortProblem(authority.port)) {
    transfer.set_step("address");
    transfer.fail(address, *problem,
                  Pages::FtpConnectError(StatusOf(FailureKind::kBadAddress), decoded));
    return;
  }

  // A proxy setting that cannot be used stops every fetch: going direct would bypass the proxy.
  if (transfer.settings.ProxyUnusable) {
    transfer.set_step("connect");
    transfer.fail(address, "TARNWICK_PROXY cannot be used",
                  Pages::FtpConnectError(StatusOf(FailureKind::kBadGateway), decoded));
    return;
  }

  if (ftp.IsConnected()) ftp.Logout();
  ftp.User = split.credentials ? split.credentials->user : std::string("anonymous");
  ftp.Password = split.credentials ? split.credentials->password
                                   : std::string(Settings::AnonymousFtpPassword());
  ftp.Host = host;
  // Without a port of its own the address leaves the client's (21 unless set otherwise).
  if (!authority.port.empty()) ftp.Port = StrToIntDef(authority.port, 21);
  ftp.SetTransferType(ftBinary);
  transfer.set_step("login");
  try {
    ftp.ConnectAndLogin(true);
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    transfer.fail(address, ReasonOf(e), Pages::FtpConnectError(StatusOf(KindOf(e)), decoded));
    return;
  }

  if (wants_file)
    ftp_get_file(transfer, address, decoded, path);
  else
    ftp_get_listing(transfer, address, decoded, path);
  ftp.Logout();
}
