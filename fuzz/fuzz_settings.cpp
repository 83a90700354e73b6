// The relay's settings as a web server hands them over: TARNWICK_TIMEOUT, TARNWICK_FTP_MODE and
// TARNWICK_PROXY, separated by NUL bytes in the input (a missing one is unset). Whatever the
// values, the settings read stay in their ranges, a proxy that is taken has a usable host and
// port, and every log line is one line with no control byte and no proxy password in it.
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCommon.h"
#include "relay/Settings.h"

namespace {

bool HasControlByte(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The password of a "scheme://user:password@host" form as the masking finds it: from the first
// colon after the scheme to the last '@'; empty when there is none.
std::string_view PasswordPart(std::string_view text) {
  const size_t scheme_end = text.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  const size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon >= at) return {};
  return text.substr(colon + 1, at - colon - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz::Text(data, size);
  std::vector<std::string> values;
  for (size_t from = 0; values.size() < 3;) {
    const size_t nul = input.find('\0', from);
    values.push_back(input.substr(from, nul == std::string::npos ? std::string::npos : nul - from));
    if (nul == std::string::npos) break;
    from = nul + 1;
  }
  static constexpr const char* kNames[] = {"TARNWICK_TIMEOUT", "TARNWICK_FTP_MODE",
                                           "TARNWICK_PROXY"};
  const auto lookup = [&values](const char* name) -> const char* {
    for (size_t i = 0; i < values.size(); ++i)
      if (std::string_view(name) == kNames[i]) return values[i].c_str();
    return nullptr;
  };
  std::vector<std::string> lines;
  const Settings::TRelaySettings settings =
      Settings::ReadSettings(lookup, [&lines](const std::string& line) { lines.push_back(line); });

  if (settings.TimeoutMs < 1000 || settings.TimeoutMs > Settings::kMaxTimeoutSeconds * 1000)
    __builtin_trap();
  if (lines.size() > values.size()) __builtin_trap();  // at most one line per setting
  for (const std::string& line : lines)
    if (HasControlByte(line)) __builtin_trap();

  const Settings::TProxySetting& proxy = settings.Proxy;
  // An unusable proxy takes nothing from its value and says so in the log.
  if (settings.ProxyUnusable &&
      (settings.Proxy.Kind != Settings::TProxyKind::None || lines.empty() ||
       lines.back().rfind("tarnwick: TARNWICK_PROXY=", 0) != 0))
    __builtin_trap();
  if (proxy.Kind != Settings::TProxyKind::None) {
    if (proxy.Port < 1 || proxy.Port > 65535 || proxy.Host.empty()) __builtin_trap();
    // The host goes into a connect and, for SOCKS, onto the wire: nothing that ends or splits it.
    if (proxy.Host.find_first_of(std::string_view(" \t\r\n\0/@:[]", 11)) != std::string::npos)
      __builtin_trap();
    // Credentials go on the wire with a length or in Basic form; a NUL would end them early.
    if (proxy.User.find('\0') != std::string::npos ||
        proxy.Password.find('\0') != std::string::npos)
      __builtin_trap();
    if (!proxy.Password.empty() && proxy.User.empty()) __builtin_trap();
  }

  // A password never reaches the log: the masked form of any text keeps none of it, unless the
  // same bytes stand elsewhere in the text too.
  for (const std::string& value : values) {
    const std::string masked = Settings::MaskedForLog(value);
    if (HasControlByte(masked)) __builtin_trap();
    const std::string_view secret = PasswordPart(value);
    if (secret.size() >= 4 && secret != "***" && value.find('\\') == std::string::npos &&
        !HasControlByte(value)) {
      std::string rest = value;
      rest.erase(static_cast<size_t>(secret.data() - value.data()), secret.size());
      if (masked.find(secret) != std::string::npos && rest.find(secret) == std::string::npos)
        __builtin_trap();
    }
    Settings::TProxySetting parsed;
    if (Settings::ParseProxy(value, parsed) && (parsed.Port < 1 || parsed.Port > 65535))
      __builtin_trap();
  }
  return 0;
}
