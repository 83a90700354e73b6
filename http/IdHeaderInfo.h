#pragma once
// The HTTP header record, used for both the request and the response of the client.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/IdHeaderList.h"
#include "rtl/Classes.h"
#include "rtl/Component.h"
#include "support/IdGlobal.h"

// The header fields of one HTTP message: written as request lines, or parsed from a response.
class TIdHeaderInfo {
 public:
  explicit TIdHeaderInfo(TComponent* owner = nullptr);
  TIdHeaderInfo(const TIdHeaderInfo&) = delete;
  TIdHeaderInfo& operator=(const TIdHeaderInfo&) = delete;

  std::string Accept;
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string Connection;
  std::string ContentEncoding;
  std::string ContentLanguage;
  int64_t ContentLength = 0;
  // Set by parsing when the response carried a "Content-Length" that is a number.
  bool HasContentLength = false;
  int64_t ContentRangeEnd = 0;
  int64_t ContentRangeStart = 0;
  // Total length named by "Content-Range" ("bytes S-E/T" or "bytes */T"); -1 when not named.
  int64_t ContentRangeInstanceLength = -1;
  // Set by parsing when the response carried a well-formed "bytes S-E/T" (or "bytes S-E/*")
  // with S <= E < T, which then sets the positions; otherwise they keep their values.
  bool HasContentRange = false;
  std::string ContentType;
  std::string ContentVersion;
  TDateTime Date = 0;
  TDateTime Expires = 0;
  std::string From;
  TDateTime LastModified = 0;
  // "Last-Modified" as the server wrote it: a validator is sent back byte for byte ("If-Range").
  std::string LastModifiedText;
  std::string Location;
  std::string Password;
  std::string ProxyAuthenticate;
  std::string ProxyPassword;
  int32_t ProxyPort = 0;
  std::string ProxyServer;
  std::string ProxyUsername;
  std::string Referer;
  std::string Server;
  std::string UserAgent;
  std::string Username;
  std::string WWWAuthenticate;

  // Every header the record does not know.
  TIdHeaderList& ExtraHeaders() { return *extra_headers_; }
  const TIdHeaderList& ExtraHeaders() const { return *extra_headers_; }
  // Replaces the lines of the record's own list by copies of the given ones.
  void SetExtraHeaders(const TStringList& lines) { extra_headers_->Assign(lines); }

  TComponent* Owner() const { return owner_; }

  // Copies every field but Connection and the owner; the extra headers by content.
  void Assign(const TIdHeaderInfo& source);
  void ResetFields();
  // Clears `list` and fills it with this record's request header lines.
  void BuildRequestLines(TIdHeaderList& list) const;
  // Moves the known headers out of `list` into the fields; what is left goes to ExtraHeaders.
  void ParseResponseLines(TIdHeaderList& list);
  // Reads a "Content-Range" value into the range fields; a malformed one leaves them unset.
  void ParseContentRange(std::string_view value);

 private:
  std::unique_ptr<TIdHeaderList> extra_headers_;
  TComponent* owner_ = nullptr;  // the client that created the record; not owned
};
