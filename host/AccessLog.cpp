#include "host/AccessLog.h"

#include <cstdio>

#include "relay/Escapes.h"
#include "relay/Failure.h"
#include "rtl/SysUtils.h"

namespace {

// A header block longer than this is no CGI header block: the status stays unknown.
constexpr size_t kMaxHead = 64 * 1024;

// One blank-free field: escaped as every log line is, a blank as \x20 as well; "-" when empty.
std::string Field(std::string_view text) {
  if (text.empty()) return "-";
  std::string field;
  for (const char c : EscapeForLog(text)) {
    if (c == ' ')
      field += "\\x20";
    else
      field += c;
  }
  return field;
}

// The number a CGI header block gives in its field `name` (lower case, with the colon), or -1.
int64_t NumberOfField(std::string_view head, std::string_view name) {
  size_t at = 0;
  while (at < head.size()) {
    const size_t end = head.find('\n', at);
    const std::string_view line = head.substr(at, end - at);
    if (line.size() > name.size() && LowerCaseAscii(line.substr(0, name.size())) == name) {
      std::string_view value = line.substr(name.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      int64_t number = -1;
      for (size_t i = 0; i < 18 && i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        number = (number < 0 ? 0 : number * 10) + (value[i] - '0');
      return number;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return -1;
}

}  // namespace

void TAccessChannel::Completing(int64_t more) {
  if (completing_ && length_ >= 0 && body_bytes_ + more >= length_) {
    completing_();
    completing_ = nullptr;
  }
}

void TAccessChannel::Write(std::string_view data) {
  if (head_done_ || head_.size() >= kMaxHead) {
    Completing(static_cast<int64_t>(data.size()));
    inner_.Write(data);
    if (head_done_) body_bytes_ += static_cast<int64_t>(data.size());
    return;
  }
  // The header block may end in this piece with the body's first bytes (a page's whole body)
  // behind it: what it holds is known before it goes out.
  const size_t before = head_.size();
  head_.append(data);
  // The block ends at its empty line, with or without CR.
  size_t end = head_.find("\r\n\r\n");
  size_t length = 4;
  const size_t bare = head_.find("\n\n");
  if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
    end = bare;
    length = 2;
  }
  if (end == std::string::npos) {
    inner_.Write(data);
    return;
  }
  head_done_ = true;
  const std::string_view head = std::string_view(head_).substr(0, end + length);
  const int64_t status = NumberOfField(head, "status:");
  status_ = status < 0 ? 200 : status >= 100 && status <= 999 ? static_cast<int>(status) : 0;
  length_ = head_only_ ? 0 : NumberOfField(head, "content-length:");
  const int64_t body = static_cast<int64_t>(before + data.size() - (end + length));
  head_.clear();
  Completing(body);
  inner_.Write(data);
  body_bytes_ = body;
}

void TAccessChannel::Spliced(int64_t count) {
  Completing(count);
  inner_.Spliced(count);
  body_bytes_ += count;
}

std::string AccessLogLine(const TAccessEntry& entry) {
  using namespace std::chrono;
  const sys_days day = floor<days>(entry.Time);
  const year_month_day date(day);
  const hh_mm_ss time(floor<milliseconds>(entry.Time - day));
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  std::string line = stamp;
  line += " " + Field(entry.Client);
  line += " " + Field(entry.Method);
  // The address as the error log shows it, its user information masked; only its blanks are left
  // to escape.
  std::string address = entry.Address.empty() ? "-" : AddressForLog(entry.Address);
  for (size_t at = address.find(' '); at != std::string::npos; at = address.find(' ', at))
    address.replace(at, 1, "\\x20");
  line += " " + address;
  line += " " + (entry.Status > 0 ? std::to_string(entry.Status) : std::string("-"));
  line += " " + std::to_string(entry.Bytes);
  line += " " + std::to_string(entry.Milliseconds);
  line += " " + std::to_string(entry.Resumes);
  line += " " + Field(entry.Failure);
  return line + "\n";
}
