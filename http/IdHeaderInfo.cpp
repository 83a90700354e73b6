/*
 * Holds one set of header fields and turns it into request lines or fills it from response lines.
 * BuildRequestLines writes the fields and then appends the extra lines; ParseResponseLines takes
 * the headers it knows out of the caller's list and stores the leftovers as the extra lines, with
 * ParseContentRange setting the range fields. Both directions share the same fields, so a parsed
 * Content-Type is also what a later build would write. The extra list is created once by the
 * constructor, then cleared or refilled, never replaced.
 */
#include "http/IdHeaderInfo.h"

#include "http/IdBase64.h"
#include "rtl/SysUtils.h"
#include "support/IdGlobal.h"

TIdHeaderInfo::TIdHeaderInfo(TComponent* owner)
    : extra_headers_(std::make_unique<TIdHeaderList>()), owner_(owner) {
  // ResetFields clears the extra list through its pointer, so the list has to exist before this
  // body runs.
  ResetFields();
}

void TIdHeaderInfo::Assign(const TIdHeaderInfo& source) {
  if (&source == this) return;
  Accept = source.Accept;
  AcceptCharSet = source.AcceptCharSet;
  AcceptEncoding = source.AcceptEncoding;
  AcceptLanguage = source.AcceptLanguage;
  ContentEncoding = source.ContentEncoding;
  ContentLanguage = source.ContentLanguage;
  ContentLength = source.ContentLength;
  HasContentLength = source.HasContentLength;
  ContentRangeEnd = source.ContentRangeEnd;
  ContentRangeStart = source.ContentRangeStart;
  ContentRangeInstanceLength = source.ContentRangeInstanceLength;
  HasContentRange = source.HasContentRange;
  ContentType = source.ContentType;
  ContentVersion = source.ContentVersion;
  Date = source.Date;
  Expires = source.Expires;
  extra_headers_->Assign(*source.extra_headers_);
  From = source.From;
  LastModified = source.LastModified;
  LastModifiedText = source.LastModifiedText;
  Location = source.Location;
  Password = source.Password;
  ProxyAuthenticate = source.ProxyAuthenticate;
  ProxyPassword = source.ProxyPassword;
  ProxyPort = source.ProxyPort;
  ProxyServer = source.ProxyServer;
  ProxyUsername = source.ProxyUsername;
  Referer = source.Referer;
  Server = source.Server;
  UserAgent = source.UserAgent;
  Username = source.Username;
  WWWAuthenticate = source.WWWAuthenticate;
}

void TIdHeaderInfo::ResetFields() {
  Accept = "text/html, */*";
  UserAgent = "Mozilla/3.0 (compatible; Tarnwick Library)";
  AcceptCharSet.clear();
  Location.clear();
  Server.clear();
  Connection.clear();
  ContentVersion.clear();
  WWWAuthenticate.clear();
  ContentEncoding.clear();
  ContentLanguage.clear();
  ContentType.clear();
  ProxyServer.clear();
  ProxyUsername.clear();
  ProxyPassword.clear();
  ProxyAuthenticate.clear();
  ContentLength = 0;
  HasContentLength = false;
  ContentRangeStart = 0;
  ContentRangeEnd = 0;
  ContentRangeInstanceLength = -1;
  HasContentRange = false;
  ProxyPort = 0;
  Date = 0;
  LastModified = 0;
  LastModifiedText.clear();
  Expires = 0;
  extra_headers_->Clear();
}

void TIdHeaderInfo::BuildRequestLines(TIdHeaderList& list) const {
  list.Clear();
  const auto add = [&list](const char* prefix, const std::string& value) {
    // An empty field drops its header line altogether instead of sending a name without a value.
    if (!value.empty()) list.Add(prefix + value);
  };
  add("Accept: ", Accept);
  add("Accept-Charset: ", AcceptCharSet);
  add("Accept-Encoding: ", AcceptEncoding);
  add("Accept-Language: ", AcceptLanguage);
  add("From: ", From);
  add("Referer: ", Referer);
  add("User-Agent: ", UserAgent);
  add("Connection: ", Connection);
  add("Content-Version: ", ContentVersion);
  add("Content-Encoding: ", ContentEncoding);
  add("Content-Language: ", ContentLanguage);
  add("Content-Type: ", ContentType);
  if (ContentLength != 0) list.Add("Content-Length: " + IntToStr(ContentLength));
  // An end of 0 means an open range: start 500 and end 0 give "Range: bytes=500-", while 0 and 499
  // give "Range: bytes=0-499". With both at 0 the header is left out.
  if (ContentRangeStart != 0 || ContentRangeEnd != 0) {
    std::string range = "Range: bytes=" + IntToStr(ContentRangeStart) + "-";
    if (ContentRangeEnd != 0) range += IntToStr(ContentRangeEnd);
    list.Add(std::move(range));
  }
  if (!Username.empty())
    list.Add("Authorization: Basic " + EncodeBase64(Username + ":" + Password));
  // Without a proxy server the proxy's credentials are held back, as the request would otherwise
  // carry them to the origin.
  if (!ProxyServer.empty() && !ProxyUsername.empty()) {
    list.Add("Proxy-Authorization: Basic " + EncodeBase64(ProxyUsername + ":" + ProxyPassword));
  }
  list.AddStrings(*extra_headers_);
}

void TIdHeaderInfo::ParseContentRange(std::string_view value) {
  ContentRangeInstanceLength = -1;
  HasContentRange = false;
  // Without the header the positions stay as the previous response set them; a malformed one
  // ("bytes */1234" answers a range that cannot be served) is no failure of the response.
  if (value.empty()) return;
  // A number is plain decimal digits, short enough never to overflow.
  const auto number = [](std::string_view digits, int64_t& out) {
    // Eighteen nines stay below the int64_t maximum of about 9.22e18, while nineteen digits could
    // pass it. Leading zeros count too.
    if (digits.empty() || digits.size() > 18) return false;
    out = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  const std::string text = Trim(value);
  if (!EqualText(std::string_view(text).substr(0, 6), "bytes ")) return;
  // The prefix matched, so the text has at least six bytes and substr(6) cannot throw.
  const std::string spec_text = Trim(std::string_view(text).substr(6));
  const std::string_view spec = spec_text;
  const size_t slash = spec.find('/');
  if (slash == std::string_view::npos) return;
  int64_t total = -1;
  const std::string_view total_text = spec.substr(slash + 1);
  if (total_text != "*" && !number(total_text, total)) return;
  const std::string_view positions = spec.substr(0, slash);
  if (positions == "*") {
    ContentRangeInstanceLength = total;
    return;
  }
  const size_t dash = positions.find('-');
  int64_t start = 0, end = 0;
  // The dash test comes first because npos + 1 would wrap to 0. The end is inclusive: "0-499/500"
  // passes, "0-500/500" does not. The fields are assigned only after every check, so a bad value
  // never leaves half-set positions.
  if (dash == std::string_view::npos || !number(positions.substr(0, dash), start) ||
      !number(positions.substr(dash + 1), end) || start > end || (total >= 0 && end >= total))
    return;
  ContentRangeStart = start;
  ContentRangeEnd = end;
  ContentRangeInstanceLength = total;
  HasContentRange = true;
}

// `list` must not be this record's own ExtraHeaders, because the first step empties that list
// before anything is read.
void TIdHeaderInfo::ParseResponseLines(TIdHeaderList& list) {
  extra_headers_->Clear();
  // Reads the value before removing the line, since removal deletes its continuation lines as
  // well. Only the first entry of a name goes: of two Server lines, the second stays in the list
  // and ends up among the extra headers.
  const auto take = [&list](const std::string& name) {
    std::string value = list.HeaderValue(name);
    list.SetHeaderValue(name, std::string());
    return value;
  };
  Location = take("Location");
  Server = take("Server");
  Connection = take("Connection");
  ContentVersion = take("Content-Version");
  WWWAuthenticate = take("WWW-Authenticate");
  ContentEncoding = take("Content-Encoding");
  ContentLanguage = take("Content-Language");
  ContentType = take("Content-Type");
  int64_t length = 0;
  // The flag tells "Content-Length: 0" from a missing or unreadable header, as ContentLength is 0
  // in all these cases.
  HasContentLength = TryStrToInt64(take("Content-Length"), length);
  ContentLength = HasContentLength ? length : 0;
  ParseContentRange(take("Content-Range"));
  Date = InternetDateToLocal(take("Date"));
  LastModifiedText = take("Last-Modified");
  // Converted from the saved text, because take has already removed the line and a second call
  // would not find it.
  LastModified = InternetDateToLocal(LastModifiedText);
  Expires = InternetDateToLocal(take("Expires"));
  ProxyAuthenticate = take("Proxy-Authenticate");
  extra_headers_->AddStrings(list);
}
