/*
 * Decides whether a connection to a host, at a given address and port, is allowed, and answers
 * with the rule that refuses it, or with nothing when it may go ahead. Configuration text is
 * parsed into host patterns, each holding either an address block or a lower-case name.
 * TIdTargetPolicy::Check asks the deny rules first, then the allow list, then the public-only
 * rule, and the first that settles the matter ends the check. An IPv4 address carried inside an
 * IPv6 one is held against the IPv4 blocks too, so the IPv6 spelling does not change the answer
 * there.
 */
#include "transport/IdTargetPolicy.h"

#include <cstring>

#include "sockets/IdStack.h"

namespace {

// Lowers ASCII letters only, independent of the locale. Patterns and hosts both pass through here,
// which is what makes their comparison ignore case. One final dot is dropped; a lone "." stays as
// it is.
std::string LowerHost(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "example.org." is the same host as "example.org" to the resolver.
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

// The special-use IPv4 blocks: this network, private networks, shared address space, loopback,
// link local, protocol assignments, documentation, benchmarking, multicast, reserved and the
// limited broadcast address (inside 240.0.0.0/4).
constexpr struct {
  // First address byte in the highest bits, and no bit set past the prefix: SpecialUseBlockOf4
  // compares the masked address for equality, so an entry with a stray bit would never match.
  uint32_t network;
  int prefix;
  const char* text;
} kSpecialUse4[] = {
    {0x00000000, 8, "0.0.0.0/8"},        {0x0A000000, 8, "10.0.0.0/8"},
    {0x64400000, 10, "100.64.0.0/10"},   {0x7F000000, 8, "127.0.0.0/8"},
    {0xA9FE0000, 16, "169.254.0.0/16"},  {0xAC100000, 12, "172.16.0.0/12"},
    {0xC0000000, 24, "192.0.0.0/24"},    {0xC0000200, 24, "192.0.2.0/24"},
    {0xC0A80000, 16, "192.168.0.0/16"},  {0xC6120000, 15, "198.18.0.0/15"},
    {0xC6336400, 24, "198.51.100.0/24"}, {0xCB007100, 24, "203.0.113.0/24"},
    {0xE0000000, 4, "224.0.0.0/4"},      {0xF0000000, 4, "240.0.0.0/4"},
};

// The IPv6 blocks refused inside or beside global unicast (2000::/3), named so that the log says
// which one: unspecified, loopback, discard, unique local, link local, multicast, Teredo,
// benchmarking and documentation. Everything else outside 2000::/3 is refused as well.
constexpr const char* kSpecialUse6[] = {
    "::/128",   "::1/128",   "100::/64",    "fc00::/7",      "fe80::/10",
    "ff00::/8", "2001::/32", "2001:2::/48", "2001:db8::/32", "3fff::/20",
};

// For prefixes 0 to 32; 12 gives 0xFFF00000. Zero is handled apart because shifting a 32-bit value
// by 32 is undefined.
uint32_t MaskOf(int prefix) {
  return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

uint32_t IPv4Of(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Whether the first `prefix` bits of two 16-byte addresses agree.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  // Whole bytes are compared first, then the bits left over. For prefix 20 that is 2 bytes, then
  // the third under the mask 0xF0.
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // Also keeps prefix 128 inside the array: `whole` is then 16, one past the last index.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

// The form ::ffff:a.b.c.d, which lets an IPv4 address be compared with an IPv6 block.
std::array<uint8_t, 16> MappedBytes(uint32_t ipv4) {
  std::array<uint8_t, 16> bytes{};
  bytes[10] = bytes[11] = 0xFF;
  bytes[12] = static_cast<uint8_t>(ipv4 >> 24);
  bytes[13] = static_cast<uint8_t>(ipv4 >> 16);
  bytes[14] = static_cast<uint8_t>(ipv4 >> 8);
  bytes[15] = static_cast<uint8_t>(ipv4);
  return bytes;
}

std::optional<std::string> SpecialUseBlockOf4(uint32_t address) {
  for (const auto& special : kSpecialUse4)
    if ((address & MaskOf(special.prefix)) == special.network) return std::string(special.text);
  return std::nullopt;
}

std::string RefusedByDeny(const TIdHostPattern& pattern) {
  return "TARNWICK_DENY_HOSTS entry \"" + pattern.Text() + "\"";
}

}  // namespace

// Takes exactly four decimal parts of one to three digits, each at most 255. Short forms such as
// "127.1" and hexadecimal parts give nothing.
std::optional<uint32_t> ParseDottedIPv4(std::string_view text) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t digits = 0;
    uint32_t part = 0;
    // Reads up to four digits so that a part that is too long is noticed and refused below; `part`
    // stays at 9999 or less and cannot overflow.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || part > 255) return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

// An IPv4 address takes the first four bytes, in network order, and leaves IsIPv6 unset. Other
// text counts as an address only if the stack turns it into exactly 16 bytes.
std::optional<TIdIPAddress> TIdIPAddress::Parse(std::string_view text) {
  TIdIPAddress address;
  if (const std::optional<uint32_t> ipv4 = ParseDottedIPv4(text)) {
    address.Bytes[0] = static_cast<uint8_t>(*ipv4 >> 24);
    address.Bytes[1] = static_cast<uint8_t>(*ipv4 >> 16);
    address.Bytes[2] = static_cast<uint8_t>(*ipv4 >> 8);
    address.Bytes[3] = static_cast<uint8_t>(*ipv4);
    return address;
  }
  const std::string bytes = TIdStack::IPv6Bytes(std::string(text));
  if (bytes.size() != 16) return std::nullopt;
  address.IsIPv6 = true;
  std::memcpy(address.Bytes.data(), bytes.data(), 16);
  return address;
}

// Finds the IPv4 address in the mapped (::ffff:0:0/96) and translated (64:ff9b::/96) forms in the
// last four bytes, and in 6to4 (2002::/16) right after the prefix: 2002:7f00:1:: carries
// 127.0.0.1. Array elements not listed below are zero, as the 96-bit comparisons need.
std::optional<uint32_t> TIdIPAddress::CarriedIPv4() const {
  if (!IsIPv6) return IPv4Of(Bytes.data());
  static constexpr std::array<uint8_t, 16> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::array<uint8_t, 16> kTranslated = {0x00, 0x64, 0xFF, 0x9B};
  static constexpr std::array<uint8_t, 16> kSixToFour = {0x20, 0x02};
  if (SamePrefix(Bytes, kMapped, 96) || SamePrefix(Bytes, kTranslated, 96))
    return IPv4Of(Bytes.data() + 12);
  if (SamePrefix(Bytes, kSixToFour, 16)) return IPv4Of(Bytes.data() + 2);
  return std::nullopt;
}

std::optional<TIdAddressBlock> TIdAddressBlock::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  const std::optional<TIdIPAddress> address = TIdIPAddress::Parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  TIdAddressBlock block;
  block.Network = *address;
  const int bits = address->IsIPv6 ? 128 : 32;
  block.PrefixLength = bits;
  if (slash != std::string_view::npos) {
    const std::string_view length = text.substr(slash + 1);
    // At most three digits, so the sum below cannot overflow before it is compared with `bits`.
    if (length.empty() || length.size() > 3) return std::nullopt;
    int prefix = 0;
    for (char c : length) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > bits) return std::nullopt;
    block.PrefixLength = prefix;
  }
  // The network itself, with every bit past the prefix clear.
  TIdAddressBlock cleared = block;
  // Bit 0 is the highest bit of the first byte; bit 15 is thus the mask 0x01 in Bytes[1].
  for (int bit = block.PrefixLength; bit < bits; ++bit)
    cleared.Network.Bytes[static_cast<size_t>(bit / 8)] &=
        static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  if (cleared.Network.Bytes != block.Network.Bytes) return std::nullopt;
  return block;
}

bool TIdAddressBlock::Contains(const TIdIPAddress& address) const {
  if (!Network.IsIPv6) {
    const std::optional<uint32_t> ipv4 = address.CarriedIPv4();
    return ipv4 && (*ipv4 & MaskOf(PrefixLength)) == IPv4Of(Network.Bytes.data());
  }
  const std::array<uint8_t, 16> bytes =
      address.IsIPv6 ? address.Bytes : MappedBytes(IPv4Of(address.Bytes.data()));
  return SamePrefix(bytes, Network.Bytes, PrefixLength);
}

std::string TIdAddressBlock::Text() const {
  const std::string_view bytes(reinterpret_cast<const char*>(Network.Bytes.data()),
                               Network.IsIPv6 ? 16 : 4);
  return TIdStack::AddressText(bytes) + "/" + std::to_string(PrefixLength);
}

std::optional<std::string> SpecialUseBlockOf(const TIdIPAddress& address) {
  if (const std::optional<uint32_t> ipv4 = address.CarriedIPv4()) return SpecialUseBlockOf4(*ipv4);
  // The result of Parse is used unchecked, so each text in the table has to be a valid block with
  // no bit set past its prefix.
  for (const char* text : kSpecialUse6)
    if (TIdAddressBlock::Parse(text)->Contains(address)) return std::string(text);
  // Global unicast is 2000::/3.
  if ((address.Bytes[0] & 0xE0) != 0x20) return std::string("outside 2000::/3");
  return std::nullopt;
}

// Blocks are tried first, and whatever fails as one has to pass as a name, where "/" and ":" are
// refused. An empty name_ marks a pattern as a block; both match methods rely on that.
std::optional<TIdHostPattern> TIdHostPattern::Parse(std::string_view text) {
  TIdHostPattern pattern;
  pattern.text_ = std::string(text);
  if (const auto block = TIdAddressBlock::Parse(text)) {
    pattern.block_ = *block;
    return pattern;
  }
  // A name: letters, digits, "-", "_" and dots between labels; a suffix starts with one dot.
  std::string_view name = text;
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
    return std::nullopt;
  bool has_letter = false;
  // Holds the character before `c`, so that two dots in a row, an empty label, are caught.
  char previous = '.';
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '_' && c != '.') return std::nullopt;
    if (c == '.' && previous == '.') return std::nullopt;
    has_letter = has_letter || letter || c == '-' || c == '_';
    previous = c;
  }
  // All digits and dots but not an address ("10.0.0", "10.0.0.0/33" never gets here): a typing
  // error, not a host name.
  if (!has_letter) return std::nullopt;
  // Taken from `text`, not from `name`, to keep the leading dot that marks a suffix pattern.
  pattern.name_ = LowerHost(text);
  return pattern;
}

bool TIdHostPattern::MatchesName(std::string_view host) const {
  if (name_.empty()) return false;
  const std::string name = LowerHost(host);
  if (name_.front() != '.') return name == name_;
  // ".example.org" matches example.org and every name below it.
  if (name == std::string_view(name_).substr(1)) return true;
  // The leading dot takes part in the comparison, so a match begins at a label: "a.example.org"
  // ends in ".example.org", while the last 12 characters of "badexample.org" are "dexample.org"
  // and do not match.
  return name.size() > name_.size() &&
         name.compare(name.size() - name_.size(), name_.size(), name_) == 0;
}

// A name pattern never had its block_ filled from the text, so it must not be asked about
// addresses.
bool TIdHostPattern::MatchesAddress(const TIdIPAddress& address) const {
  return name_.empty() && block_.Contains(address);
}

// Needs no address, so it can be asked before the host is resolved. DenyAll carries its own reason
// and goes before every pattern.
std::optional<std::string> TIdTargetPolicy::CheckName(std::string_view host) const {
  if (DenyAll) return *DenyAll;
  for (const TIdHostPattern& pattern : Deny)
    if (pattern.MatchesName(host)) return RefusedByDeny(pattern);
  return std::nullopt;
}

std::optional<std::string> TIdTargetPolicy::Check(std::string_view host, const std::string& address,
                                                  int32_t port, TIdPortRule ports) const {
  if (std::optional<std::string> rule = CheckName(host)) return rule;
  // Without a value the allow list can match by name only, and the public-only rule refuses.
  const std::optional<TIdIPAddress> parsed = TIdIPAddress::Parse(address);
  if (parsed) {
    for (const TIdHostPattern& pattern : Deny)
      if (pattern.MatchesAddress(*parsed)) return RefusedByDeny(pattern);
  }
  // The flag, not the list's size, decides: a list that is set but empty refuses every host. A
  // match returns at once, so a listed host skips the public-only rule and its port limit, but not
  // the deny rules above.
  if (AllowListSet) {
    for (const TIdHostPattern& pattern : Allow)
      if (pattern.MatchesName(host) || (parsed && pattern.MatchesAddress(*parsed)))
        return std::nullopt;
    return std::string("TARNWICK_ALLOW_HOSTS has no entry for it");
  }
  if (PublicOnly) {
    if (!parsed) return std::string("TARNWICK_TARGETS=public: no address to judge it by");
    // The first letter picks the wording: "outside 2000::/3" follows "is", a block follows "is
    // in". No block text in the tables may therefore begin with "o".
    if (const std::optional<std::string> block = SpecialUseBlockOf(*parsed))
      return "TARNWICK_TARGETS=public: " + address + (block->front() == 'o' ? " is " : " is in ") +
             *block;
    // Below 1024 only the protocol's own ports pass: with prWeb, 443 is accepted and 22 refused,
    // while 8443 passes as a high port.
    const bool own_port = ports == TIdPortRule::prAny ||
                          (ports == TIdPortRule::prWeb && (port == 80 || port == 443)) ||
                          (ports == TIdPortRule::prFtp && port == 21);
    if (!own_port && port < 1024)
      return "TARNWICK_TARGETS=public: port " + std::to_string(port) + " is below 1024";
  }
  return std::nullopt;
}
