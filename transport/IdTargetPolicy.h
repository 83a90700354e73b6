#pragma once
// Which targets a client may connect to: address classification (public unicast, or one of the
// special-use blocks of either family), address blocks in CIDR form, host patterns, and the
// policy that a TCP client asks with the name as written and each address it may connect to.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An IPv4 address in host byte order from its dotted form ("10.1.2.3"); nothing for any other
// text (a name, or one of the resolver's odd spellings such as "127.1").
std::optional<uint32_t> ParseDottedIPv4(std::string_view text);

// An address of either family, as the resolver writes it.
struct TIdIPAddress {
  bool IsIPv6 = false;
  // Network order; an IPv4 address fills the first four.
  std::array<uint8_t, 16> Bytes{};

  // A dotted IPv4 address or an IPv6 address without brackets; nothing for anything else.
  static std::optional<TIdIPAddress> Parse(std::string_view text);
  // The IPv4 address an IPv6 address carries and leads to: IPv4-mapped (::ffff:0:0/96),
  // translated (64:ff9b::/96) and 6to4 (2002::/16); for an IPv4 address, itself.
  std::optional<uint32_t> CarriedIPv4() const;
};

// An address block: "10.0.0.0/8", "fd00::/8", or one address ("192.0.2.7", "2001:db8::1").
struct TIdAddressBlock {
  TIdIPAddress Network;
  int PrefixLength = 32;

  // Nothing when the text is not an address with an optional prefix length that fits its
  // family; bits set past the prefix are not accepted either ("10.0.0.1/8" is a typing error,
  // not 10.0.0.0/8).
  static std::optional<TIdAddressBlock> Parse(std::string_view text);
  // An IPv4 block also holds the IPv6 addresses that carry one of its addresses.
  bool Contains(const TIdIPAddress& address) const;
  std::string Text() const;
};

// The special-use block an address belongs to ("127.0.0.0/8", "fe80::/10"), or nothing for a
// public unicast address. An IPv6 address that carries an IPv4 address is judged by that one.
std::optional<std::string> SpecialUseBlockOf(const TIdIPAddress& address);

// One entry of a host list: a host name (exact, any letter case), a domain suffix starting with
// "." (matching the domain itself and every name below it), or an address block.
class TIdHostPattern {
 public:
  // Nothing when the text is none of the three forms.
  static std::optional<TIdHostPattern> Parse(std::string_view text);
  // A name pattern judges the name as written; a block, the address.
  bool MatchesName(std::string_view host) const;
  bool MatchesAddress(const TIdIPAddress& address) const;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;  // as written
  std::string name_;  // lower case; starts with "." for a suffix; empty for a block
  TIdAddressBlock block_;
};

// The ports below 1024 that a destination may use under PublicOnly: its scheme's own (80 and 443
// for http and https, 21 for an FTP server), or any (an FTP data connection, whose port the server
// names, to the server already admitted).
enum class TIdPortRule { prAny, prWeb, prFtp };

// The rules a relay applies to the targets it connects to. Deny wins; a set allow list admits
// only its matches (and then nothing else is checked); otherwise, with PublicOnly, the address
// must be public unicast and the port one of its scheme's or 1024 and above.
class TIdTargetPolicy {
 public:
  std::vector<TIdHostPattern> Deny;
  // An unreadable deny entry refuses every target; its text names the rule.
  std::optional<std::string> DenyAll;
  std::vector<TIdHostPattern> Allow;
  bool AllowListSet = false;  // a set list with no usable entry admits nothing
  bool PublicOnly = false;

  // Whether any rule narrows what may be reached.
  bool InForce() const { return DenyAll || !Deny.empty() || AllowListSet || PublicOnly; }
  // What can be told from the name alone, before it is looked up: the rule that refuses the
  // whole target (an unreadable deny entry, a deny entry matching the name), or nothing.
  std::optional<std::string> CheckName(std::string_view host) const;
  // Nothing when `address`, one address of `host`, may be connected to; otherwise the rule that
  // refuses it, the port judged by `ports`.
  std::optional<std::string> Check(std::string_view host, const std::string& address, int32_t port,
                                   TIdPortRule ports) const;
};
