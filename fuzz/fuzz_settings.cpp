// The relay's settings as a web server hands them over: TARNWICK_TIMEOUT, TARNWICK_FTP_MODE,
// TARNWICK_PROXY, TARNWICK_TARGETS, TARNWICK_DENY_HOSTS, TARNWICK_ALLOW_HOSTS and
// TARNWICK_RETRIES, separated by NUL bytes in the input (a missing one is unset). Whatever the
// values, the settings read stay in their ranges, a proxy that is taken has a usable host and
// port, the target rules fail closed and judge any address without failing, an address block
// reads back as itself, and every log line is one line with no control byte and no proxy
// password in it.
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCommon.h"
#include "relay/Settings.h"
#include "rtl/SysUtils.h"
#include "transport/IdTargetPolicy.h"

namespace {

constexpr const char* kNames[] = {"TARNWICK_TIMEOUT", "TARNWICK_FTP_MODE",   "TARNWICK_PROXY",
                                  "TARNWICK_TARGETS", "TARNWICK_DENY_HOSTS", "TARNWICK_ALLOW_HOSTS",
                                  "TARNWICK_RETRIES"};
constexpr size_t kCount = sizeof kNames / sizeof kNames[0];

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

size_t LinesAbout(const std::vector<std::string>& lines, std::string_view name) {
  size_t count = 0;
  for (const std::string& line : lines)
    if (line.rfind("tarnwick: " + std::string(name) + "=", 0) == 0) ++count;
  return count;
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz::Text(data, size);
  std::vector<std::string> values;
  for (size_t from = 0; values.size() < kCount;) {
    const size_t nul = input.find('\0', from);
    values.push_back(input.substr(from, nul == std::string::npos ? std::string::npos : nul - from));
    if (nul == std::string::npos) break;
    from = nul + 1;
  }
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
  if (settings.Retries < 0 || settings.Retries > Settings::kMaxRetries) __builtin_trap();
  for (const char* name : {"TARNWICK_TIMEOUT", "TARNWICK_FTP_MODE", "TARNWICK_PROXY",
                           "TARNWICK_TARGETS", "TARNWICK_RETRIES"})
    if (LinesAbout(lines, name) > 1) __builtin_trap();
  for (const std::string& line : lines)
    if (HasControlByte(line)) __builtin_trap();

  // An unusable proxy takes nothing from its value and says so in the log.
  const Settings::TProxySetting& proxy = settings.Proxy;
  if (settings.ProxyUnusable &&
      (proxy.Kind != Settings::TProxyKind::None || LinesAbout(lines, "TARNWICK_PROXY") != 1))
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

  // The target rules: a value that is set but not understood never widens what may be reached.
  const TIdTargetPolicy& targets = settings.Targets;
  if (values.size() > 3) {
    const std::string targets_word = LowerCaseAscii(values[3]);
    if (!Words(targets_word).empty() &&
        Words(targets_word) != std::vector<std::string_view>{"any"} && !targets.PublicOnly)
      __builtin_trap();
  }
  for (const char* address : {"127.0.0.1", "::1", "93.184.216.34", "::ffff:10.0.0.1", "2001:db8::7",
                              "64:ff9b::a00:1", "169.254.169.254"}) {
    const auto refused = targets.Check("host.example", address, 8080, true);
    if (targets.DenyAll && !refused) __builtin_trap();
    if (targets.PublicOnly && !targets.AllowListSet && std::string_view(address) == "127.0.0.1" &&
        !refused)
      __builtin_trap();
  }
  (void)targets.CheckName(values.empty() ? std::string() : values[0]);
  for (size_t i = 4; i < values.size() && i < 6; ++i) {
    for (const std::string_view word : Words(values[i])) {
      const auto block = TIdAddressBlock::Parse(word);
      if (!block) continue;
      const auto again = TIdAddressBlock::Parse(block->Text());
      if (!again || again->Text() != block->Text() || !again->Contains(block->Network))
        __builtin_trap();
    }
  }

  // A password never reaches the log: in a text with nothing to escape, the masked form is the
  // text with the password, and only it, replaced by "***".
  for (const std::string& value : values) {
    const std::string masked = Settings::MaskedForLog(value);
    if (HasControlByte(masked)) __builtin_trap();
    const std::string_view secret = PasswordPart(value);
    if (!secret.empty() && value.find('\\') == std::string::npos && !HasControlByte(value)) {
      const size_t begin = static_cast<size_t>(secret.data() - value.data());
      if (masked != value.substr(0, begin) + "***" + value.substr(begin + secret.size()))
        __builtin_trap();
    }
    Settings::TProxySetting parsed;
    if (Settings::ParseProxy(value, parsed) && (parsed.Port < 1 || parsed.Port > 65535))
      __builtin_trap();
  }
  return 0;
}
