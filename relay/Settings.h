#pragma once
// Settings of the relay. A few are fixed when it is built; the rest come from the variables that
// the web server sets for the program (TARNWICK_*, and OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR),
// read through a lookup the host hands in. This is the one place that reads them: each
// validated, and handed to the fetches as plain typed values.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/IdTargetPolicy.h"

namespace Settings {

// The password given for anonymous FTP logins: a 20-character text shaped like an e-mail address.
// Set at build time with -DTARNWICK_FTP_ANONYMOUS_PASSWORD=...
std::string_view AnonymousFtpPassword();

// Receive block of both clients: the staged data, and so the relay's memory, is bounded by it,
// and larger blocks mean fewer system calls per byte relayed.
inline constexpr int32_t kReceiveBlockSize = 128 * 1024;

// Longest QUERY_STRING value accepted; a longer one gets the address error page.
inline constexpr size_t kMaxQueryLength = 1022;

// TARNWICK_TIMEOUT: seconds of silence allowed on any connection, and for any connect.
inline constexpr int32_t kDefaultTimeoutSeconds = 60;
inline constexpr int32_t kMaxTimeoutSeconds = 3600;

// TARNWICK_MAX_TIME's largest value: a day.
inline constexpr int32_t kMaxMaxTimeSeconds = 86400;

// TARNWICK_RETRIES: how often a download whose origin connection broke is resumed in a row
// (0: never); an attempt that brings new bytes starts the count again.
inline constexpr int32_t kDefaultRetries = 3;
inline constexpr int32_t kMaxRetries = 10;

enum class TProxyKind { None, Http, Socks4, Socks4A, Socks5 };

// TARNWICK_PROXY: where every connection goes first (FTP is never sent to an HTTP proxy).
struct TProxySetting {
  TProxyKind Kind = TProxyKind::None;
  std::string Host;
  int32_t Port = 0;
  std::string User;  // empty: no credentials
  std::string Password;
};

enum class TFtpMode { Active, Passive };

// TARNWICK_PAGES: the language of the pages a visitor reads; Auto follows the visitor's
// Accept-Language.
enum class TPagesLanguage { Japanese, English, Auto };

struct TRelaySettings {
  int32_t TimeoutMs = kDefaultTimeoutSeconds * 1000;
  int32_t Retries = kDefaultRetries;
  TProxySetting Proxy;
  // TARNWICK_PROXY was set but unusable: no fetch is made at all, because a direct connection
  // would bypass the proxy the administrator relies on.
  bool ProxyUnusable = false;
  TFtpMode FtpMode = TFtpMode::Active;
  TPagesLanguage Pages = TPagesLanguage::Japanese;
  // TARNWICK_TARGETS, TARNWICK_DENY_HOSTS, TARNWICK_ALLOW_HOSTS: which targets may be reached.
  TIdTargetPolicy Targets;
  // The trusted CAs that the web server names for the programs it runs, taken as given, as
  // OpenSSL's programs take them: a file of certificates (SSL_CERT_FILE; empty when none is
  // named) and a directory of them under their hash names (SSL_CERT_DIR; unset: the TLS library's
  // default, where the system keeps its CAs).
  std::string TrustFile;
  std::optional<std::string> TrustDirectory;
  // TARNWICK_KEYS: when set, only addresses signed with one of these keys are fetched; the first
  // is the one `tarnwick --sign` uses.
  std::vector<std::string> Keys;
  // TARNWICK_KEYS held a key too short to keep anyone from guessing it: nothing is fetched.
  bool KeysUnusable = false;
  // TARNWICK_MAX_SIZE: the most bytes of a file relayed (none: no cap). A file known to be
  // longer is refused before any byte; one of unknown length is cut there.
  std::optional<int64_t> MaxSize;
  // TARNWICK_MAX_TIME: the whole request's time, redirects and resumes included (0: no cap).
  int32_t MaxTimeSeconds = 0;
  // TARNWICK_LOG_FILE: a file every error-log line is also appended to (empty: none), for a web
  // server that keeps no CGI program's standard error. The host opens it.
  std::string LogFile;
  // TARNWICK_ACCESS_LOG: a file that one line per request is appended to (empty: none). The host
  // opens it.
  std::string AccessLog;
  // TARNWICK_STATUS=on (a web server sets it for one location): the request is answered with the
  // resident server's status instead of a relay.
  bool StatusPage = false;
};

// The value of a variable, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;
// Takes one line for the web server's error log (no line end).
using ErrorLog = std::function<void(const std::string& line)>;

// Reads and validates every setting; each invalid value logs one line naming the variable and
// the value (a password in it masked) and falls back as that setting's rule says.
TRelaySettings ReadSettings(const EnvironmentLookup& lookup, const ErrorLog& log);
// TARNWICK_PAGES alone, as ReadSettings reads it: for a page written without running the relay.
TPagesLanguage ReadPagesLanguage(const EnvironmentLookup& lookup, const ErrorLog& log);

// TARNWICK_MAX_PROCESSES: request processes of the resident server working at once.
inline constexpr int32_t kDefaultMaxProcesses = 256;
inline constexpr int32_t kMaxMaxProcesses = 65536;
// TARNWICK_QUEUE_TIME: seconds a request waits for a free process before it gets the 503 page.
inline constexpr int32_t kDefaultQueueTimeSeconds = 10;
inline constexpr int32_t kMaxQueueTimeSeconds = 3600;
// TARNWICK_MAX_PER_CLIENT: requests at once from one client address.
inline constexpr int32_t kMaxMaxPerClient = 65536;

// The resident server's own settings. They bound the server as a whole, so they come from the
// server's environment and settings file once at its start, never from a request's parameters.
struct TServerSettings {
  int32_t MaxProcesses = kDefaultMaxProcesses;
  int32_t QueueTimeSeconds = kDefaultQueueTimeSeconds;
  int32_t MaxPerClient = 0;  // 0: no limit
};
TServerSettings ReadServerSettings(const EnvironmentLookup& lookup, const ErrorLog& log);

// The names of the variables ReadSettings and ReadServerSettings read, in their order.
std::vector<std::string> SettingNames();

// TARNWICK_SETTINGS: the settings file a CGI program is given (a resident server is given its own
// with --settings); empty when none is named.
std::string SettingsFilePath(const EnvironmentLookup& lookup);

// The values of a settings file's lines. The host looks them up in place of the process
// environment's; a FastCGI request's parameters still override them.
using TSettingsValues = std::map<std::string, std::string, std::less<>>;

// Reads the text of a settings file: lines NAME=value, blank lines and "#" comments, NAME being a
// variable that ReadSettings reads. Any other line gets one log line naming `path` and the line's
// number, and is left out. A value that ReadSettings would refuse gets one such line as well, and
// stays: each run falls back from it as it falls back from the same variable in the environment.
TSettingsValues ParseSettingsFile(std::string_view text, std::string_view path,
                                  const ErrorLog& log);

// A proxy address of TARNWICK_PROXY's forms; false when it is not one.
bool ParseProxy(std::string_view text, TProxySetting& out);
// The text with the password of a "scheme://user:password@host" form replaced by "***", and
// control bytes and backslash shown as \xHH as in every log line.
std::string MaskedForLog(std::string_view text);

}  // namespace Settings
