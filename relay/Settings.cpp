/*
 * Reads the relay's configuration through a lookup function that gives a name's text or null, so
 * the same readers serve a real run, the gathering of the known names and the trial of a single
 * file line. An unusable value is reported through the log callback and reading goes on: the field
 * keeps its default, or, for the proxy, the targets and the keys, the result is marked so that a
 * mistake is not taken for an unset value. ParseSettingsFile gets the valid names from
 * SettingNames, tries each value on the readers, and returns the pairs for its caller to use. No
 * state is kept between calls.
 */
#include "relay/Settings.h"

#include <algorithm>
#include <vector>

#include "relay/Escapes.h"
#include "relay/Signature.h"
#include "relay/UserInfo.h"
#include "rtl/SysUtils.h"

#ifndef TARNWICK_FTP_ANONYMOUS_PASSWORD
// The guard lets a build define its own value; this one applies only when it does not.
#define TARNWICK_FTP_ANONYMOUS_PASSWORD "tarnwick@example.com"
#endif

namespace Settings {

std::string_view AnonymousFtpPassword() {
  return TARNWICK_FTP_ANONYMOUS_PASSWORD;
}

namespace {

// Strips spaces and tabs only, so a line end stays; ParseSettingsFile takes off a final carriage
// return itself. The result is a view into the caller's text.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Empty text is refused here, which is what makes a lone "K" fail in ParseSize once its suffix is
// gone.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal number within [low, high]; false for anything else, leading zeros allowed.
bool ParseNumber(std::string_view text, int32_t low, int32_t high, int32_t& out) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Nine digits at most keep the value below 10^9, so it fits an int32_t whatever the range.
  // Leading zeros are gone by now, so "0000000060" still reads as 60.
  if (!AllDigits(text) || text.size() > 9) return false;
  int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value < low || value > high) return false;
  // Written only on success: callers pass a field that already holds its default and rely on a bad
  // value leaving it alone.
  out = static_cast<int32_t>(value);
  return true;
}

// A number of bytes from 1, with a K, M or G (any letter case) for 2^10, 2^20 or 2^30 of them;
// none for anything else, or for more than 2^60.
std::optional<int64_t> ParseSize(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        break;
    }
  }
  if (shift > 0) text.remove_suffix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Eighteen digits stay below 10^18, so the sum cannot overflow an int64_t.
  if (!AllDigits(text) || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  // The limit is compared before shifting, so the shift cannot overflow. With G the number may be
  // up to 2^30, since 2^30 << 30 is 2^60; "4M" gives 4 << 20, or 4194304.
  if (value < 1 || value > (int64_t{1} << (60 - shift))) return std::nullopt;
  return value << shift;
}

// A host name or dotted address: no blank, control byte or character that ends a host part.
bool PlausibleHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  // Read as unsigned, bytes from 0x80 up pass; as a signed char they would be negative and be
  // refused along with the control bytes.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '@' || c == ':' || c == '?' || c == '#' ||
        c == '[' || c == ']' || c == '%' || c == '\\')
      return false;
  }
  return true;
}

// For values in log messages: the password of a user-info part is masked and the text escaped
// before it is put in quotes.
std::string Quoted(std::string_view value) {
  return "\"" + MaskedForLog(value) + "\"";
}

// Splits on runs of blanks and line ends, without empty entries. The entries are views into
// `text`, so its storage must outlive them.
std::vector<std::string_view> BlankSeparated(std::string_view text) {
  std::vector<std::string_view> entries;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of(" \t\r\n", start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    // Nothing lies between two neighbouring blanks: in "a  b" the second blank is found at start
    // itself, so stop equals start and no entry is added.
    if (stop > start) entries.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return entries;
}

// Unset and empty (or blank) are the same: the default.
std::string_view Read(const EnvironmentLookup& lookup, const char* name) {
  // The view returned points into the lookup's own storage, which has to stay valid while the
  // value is in use.
  const char* value = lookup(name);
  return value == nullptr ? std::string_view() : TrimBlanks(value);
}

void Complain(const ErrorLog& log, const char* name, std::string_view value, const char* what) {
  log(std::string("tarnwick: ") + name + "=" + Quoted(value) + " " + what);
}

}  // namespace

// Fills `out` only when the whole text is accepted; on false it is unchanged. A port is required,
// as there is no default for any scheme.
bool ParseProxy(std::string_view text, TProxySetting& out) {
  struct Scheme {
    std::string_view prefix;
    TProxyKind kind;
    bool user;      // a user name may be given
    bool password;  // a password may follow it
  };
  static constexpr Scheme kSchemes[] = {
      {"http://", TProxyKind::Http, true, true},
      {"socks4://", TProxyKind::Socks4, true, false},
      {"socks4a://", TProxyKind::Socks4A, true, false},
      {"socks5://", TProxyKind::Socks5, true, true},
  };
  const std::string lower = LowerCaseAscii(text);
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    // No break is needed: each prefix ends in "://", so no text can match two of them.
    if (std::string_view(lower).substr(0, s.prefix.size()) == s.prefix) scheme = &s;
  }
  if (scheme == nullptr) return false;
  // Cut from the original text, not the lower-case copy, because user names and passwords must
  // keep their case.
  std::string_view rest = text.substr(scheme->prefix.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  TProxySetting result;
  result.Kind = scheme->kind;
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    // Decoding comes after the split, so an escaped ':' or '@' is part of the name and not a
    // separator.
    if (!scheme->user || user.empty() || !PercentDecode(user, result.User, TBrokenEscape::kRefuse))
      return false;
    if (colon != std::string_view::npos) {
      if (!scheme->password ||
          !PercentDecode(userinfo.substr(colon + 1), result.Password, TBrokenEscape::kRefuse))
        return false;
    }
  }
  // Any earlier colon stays in the host and PlausibleHost refuses it, so an IPv6 literal,
  // bracketed or not, is not accepted.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, colon);
  if (!PlausibleHost(host)) return false;
  if (!ParseNumber(rest.substr(colon + 1), 1, 65535, result.Port)) return false;
  result.Host = std::string(host);
  out = std::move(result);
  return true;
}

std::string MaskedForLog(std::string_view text) {
  return EscapeForLog(MaskUserInfo(text, TMaskedPart::kPassword));
}

// Each name is looked up unconditionally, even when nothing is set. SettingNames depends on that:
// a lookup made only if another setting has a value would leave its name unknown to the settings
// file.
TRelaySettings ReadSettings(const EnvironmentLookup& lookup, const ErrorLog& log) {
  TRelaySettings settings;
  const auto read = [&lookup](const char* name) { return Read(lookup, name); };
  const auto complain = [&log](const char* name, std::string_view value, const char* what) {
    Complain(log, name, value, what);
  };

  if (const std::string_view value = read("TARNWICK_TIMEOUT"); !value.empty()) {
    int32_t seconds = 0;
    if (ParseNumber(value, 1, kMaxTimeoutSeconds, seconds)) {
      settings.TimeoutMs = seconds * 1000;
    } else {
      complain("TARNWICK_TIMEOUT", value,
               "is not a whole number of seconds from 1 to 3600; using 60");
    }
  }

  if (const std::string_view value = read("TARNWICK_RETRIES"); !value.empty()) {
    if (!ParseNumber(value, 0, kMaxRetries, settings.Retries)) {
      complain("TARNWICK_RETRIES", value, "is not a whole number from 0 to 10; using 3");
    }
  }

  // "active" changes nothing, since it is the default; it is tested only so that it draws no
  // complaint.
  if (const std::string_view value = read("TARNWICK_FTP_MODE"); !value.empty()) {
    const std::string word = LowerCaseAscii(value);
    if (word == "passive") {
      settings.FtpMode = TFtpMode::Passive;
    } else if (word != "active") {
      complain("TARNWICK_FTP_MODE", value, "is neither \"active\" nor \"passive\"; using active");
    }
  }

  settings.Pages = ReadPagesLanguage(lookup, log);

  if (const std::string_view value = read("TARNWICK_PROXY"); !value.empty()) {
    if (!ParseProxy(value, settings.Proxy)) {
      // Kept apart from an unset proxy, so that a mistyped one is not mistaken for a wish to
      // connect directly.
      settings.ProxyUnusable = true;
      complain("TARNWICK_PROXY", value,
               "is not one of http://[user:password@]host:port, socks4://host:port, "
               "socks4a://[user@]host:port, socks5://[user:password@]host:port; "
               "nothing is fetched until it is mended");
    }
  }
  // The target rules fail closed: a mistake of the administrator's must not widen what the relay
  // reaches.
  TIdTargetPolicy& targets = settings.Targets;
  if (const std::string_view value = read("TARNWICK_TARGETS"); !value.empty()) {
    const std::string word = LowerCaseAscii(value);
    if (word == "public") {
      targets.PublicOnly = true;
    } else if (word != "any") {
      // An unknown word picks the narrower rule, unlike an unset value, which leaves PublicOnly at
      // its default.
      targets.PublicOnly = true;
      complain("TARNWICK_TARGETS", value, "is neither \"any\" nor \"public\"; using public");
    }
  }
  for (const std::string_view entry : BlankSeparated(read("TARNWICK_DENY_HOSTS"))) {
    if (auto pattern = TIdHostPattern::Parse(entry)) {
      targets.Deny.push_back(std::move(*pattern));
      continue;
    }
    // The first unreadable entry gives the reason that is kept; later ones are still parsed and
    // logged, so all the mistakes show in one run.
    if (!targets.DenyAll)
      targets.DenyAll = "TARNWICK_DENY_HOSTS entry " + Quoted(entry) + " cannot be read";
    log("tarnwick: TARNWICK_DENY_HOSTS entry " + Quoted(entry) +
        " is not a host name, a domain suffix or an address block; every target is refused");
  }
  for (const std::string_view entry : BlankSeparated(read("TARNWICK_ALLOW_HOSTS"))) {
    // Set before the entry is parsed, so a list whose entries are all unreadable still counts as
    // set, with no patterns, and not as no list at all.
    targets.AllowListSet = true;
    if (auto pattern = TIdHostPattern::Parse(entry)) {
      targets.Allow.push_back(std::move(*pattern));
      continue;
    }
    log("tarnwick: TARNWICK_ALLOW_HOSTS entry " + Quoted(entry) +
        " is not a host name, a domain suffix or an address block; it is left out");
  }
  // Keys are taken as the bytes written. A short one fails closed, and is never shown: the log
  // may be read by more people than the key is meant for.
  for (const std::string_view key : BlankSeparated(read("TARNWICK_KEYS"))) {
    // One short key spoils the whole list: the loop goes on, but the good keys gathered beside it
    // are cleared below.
    if (key.size() < Signature::kMinKeyLength) settings.KeysUnusable = true;
    settings.Keys.emplace_back(key);
  }
  if (settings.KeysUnusable) {
    settings.Keys.clear();
    log("tarnwick: TARNWICK_KEYS holds a key shorter than " +
        std::to_string(Signature::kMinKeyLength) + " bytes; nothing is fetched until it is mended");
  }
  if (const std::string_view value = read("TARNWICK_MAX_SIZE"); !value.empty()) {
    // ParseSize returns none for bad text, which is the same as no cap.
    settings.MaxSize = ParseSize(value);
    if (!settings.MaxSize)
      complain("TARNWICK_MAX_SIZE", value,
               "is not a number of bytes from 1, with K, M or G for KiB, MiB or GiB; no cap");
  }
  if (const std::string_view value = read("TARNWICK_MAX_TIME"); !value.empty()) {
    if (!ParseNumber(value, 1, kMaxMaxTimeSeconds, settings.MaxTimeSeconds))
      complain("TARNWICK_MAX_TIME", value,
               "is not a whole number of seconds from 1 to 86400; no cap");
  }
  // A path as it is given; whether it can be opened shows when the host opens it.
  settings.LogFile = read("TARNWICK_LOG_FILE");
  settings.AccessLog = read("TARNWICK_ACCESS_LOG");
  if (const std::string_view value = read("TARNWICK_STATUS"); !value.empty()) {
    const std::string word = LowerCaseAscii(value);
    if (word == "on") {
      settings.StatusPage = true;
    } else if (word != "off") {
      complain("TARNWICK_STATUS", value, "is neither \"on\" nor \"off\"; using off");
    }
  }
  // Taken as they are, the way OpenSSL takes them.
  if (const char* file = lookup("SSL_CERT_FILE")) settings.TrustFile = file;
  if (const char* directory = lookup("SSL_CERT_DIR")) settings.TrustDirectory = directory;
  return settings;
}

// Only this function asks for TARNWICK_SETTINGS, so the name is not among SettingNames and a
// settings file that contains it gets a "not a setting" message.
std::string SettingsFilePath(const EnvironmentLookup& lookup) {
  const char* value = lookup("TARNWICK_SETTINGS");
  return value == nullptr ? std::string() : std::string(TrimBlanks(value));
}

namespace {

// Every setting of a request and of the resident server, as their readers ask for them.
void ReadEverySetting(const EnvironmentLookup& lookup, const ErrorLog& log) {
  ReadSettings(lookup, log);
  ReadServerSettings(lookup, log);
}

}  // namespace

std::vector<std::string> SettingNames() {
  // Those that the readers ask for: a new setting needs no list of its own.
  std::vector<std::string> names;
  ReadEverySetting(
      [&names](const char* name) -> const char* {
        // Answering null to each request makes the readers take every value as unset, so they go
        // through all their names without a complaint.
        names.emplace_back(name);
        return nullptr;
      },
      [](const std::string&) {});
  return names;
}

// Returns the values by name. Faulty lines are logged with their number and do not stop the
// reading.
TSettingsValues ParseSettingsFile(std::string_view text, std::string_view path,
                                  const ErrorLog& log) {
  // A misspelt name is told rather than ignored.
  const std::vector<std::string> names = SettingNames();
  TSettingsValues values;
  size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view content = TrimBlanks(line);
    // Only a '#' that begins the line makes a comment; one further on belongs to the value.
    if (content.empty() || content.front() == '#') continue;
    const std::string where =
        "tarnwick: " + EscapeForLog(path) + " line " + std::to_string(number) + ": ";
    const size_t equals = content.find('=');
    const std::string name(TrimBlanks(content.substr(0, equals)));
    if (equals == std::string_view::npos) {
      log(where + Quoted(content) + " is not NAME=value; left out");
      continue;
    }
    // The comparison is exact, so a name in lower case is not recognised.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      log(where + Quoted(name) + " is not a setting; left out");
      continue;
    }
    const std::string value(TrimBlanks(content.substr(equals + 1)));
    // The same check as every run makes, so that a mistake shows once, at the line, when the
    // file is read.
    std::string complaint;
    ReadEverySetting(
        [&name, &value](const char* asked) { return asked == name ? value.c_str() : nullptr; },
        [&complaint](const std::string& said) {
          const std::string_view prefix = "tarnwick: ";
          std::string_view rest = said;
          if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
          // One value can draw several messages, such as two unreadable entries in
          // TARNWICK_DENY_HOSTS; they are joined into a single log line, each without its
          // "tarnwick: " prefix.
          complaint += (complaint.empty() ? "" : "; ") + std::string(rest);
        });
    if (!complaint.empty()) log(where + complaint);
    // A value that drew a complaint is stored as well, so the later reading applies the same
    // fallback or refusal to it. When a name is repeated, the last line wins.
    values.insert_or_assign(name, value);
  }
  return values;
}

TPagesLanguage ReadPagesLanguage(const EnvironmentLookup& lookup, const ErrorLog& log) {
  const std::string_view value = Read(lookup, "TARNWICK_PAGES");
  const std::string word = LowerCaseAscii(value);
  if (word == "en") return TPagesLanguage::English;
  if (word == "auto") return TPagesLanguage::Auto;
  // An unset value and "ja" give Japanese silently; any other word gives it with a complaint.
  if (!value.empty() && word != "ja")
    Complain(log, "TARNWICK_PAGES", value, "is none of \"ja\", \"en\", \"auto\"; using ja");
  return TPagesLanguage::Japanese;
}

TServerSettings ReadServerSettings(const EnvironmentLookup& lookup, const ErrorLog& log) {
  TServerSettings settings;
  struct Number {
    const char* name;
    int32_t low, high;
    // Refers to the field in `settings`, so a parsed number lands there directly and a refused one
    // leaves the default in place.
    int32_t& out;
    const char* complaint;
  };
  const Number numbers[] = {
      {"TARNWICK_MAX_PROCESSES", 1, kMaxMaxProcesses, settings.MaxProcesses,
       "is not a whole number from 1 to 65536; using 256"},
      {"TARNWICK_QUEUE_TIME", 0, kMaxQueueTimeSeconds, settings.QueueTimeSeconds,
       "is not a whole number of seconds from 0 to 3600; using 10"},
      {"TARNWICK_MAX_PER_CLIENT", 1, kMaxMaxPerClient, settings.MaxPerClient,
       "is not a whole number from 1 to 65536; using no limit"},
  };
  for (const Number& number : numbers) {
    const std::string_view value = Read(lookup, number.name);
    if (!value.empty() && !ParseNumber(value, number.low, number.high, number.out))
      Complain(log, number.name, value, number.complaint);
  }
  return settings;
}

}  // namespace Settings
