// The target rules: address blocks of both families and their parsing, the special-use blocks
// that are not public (IPv6 forms that carry an IPv4 address judged by it), host patterns (name,
// suffix, block), and how deny, allow and public combine.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transport/IdTargetPolicy.h"

namespace {

TIdIPAddress Address(const char* text) {
  return *TIdIPAddress::Parse(text);
}

TEST(TargetPolicy, BlocksParseOnlyWhenExact) {
  struct Case {
    const char* text;
    std::optional<std::string> block;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.0.2.7", "192.0.2.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"172.16.0.0/12", "172.16.0.0/12"},
      {"fd00::/8", "fd00::/8"},
      {"2001:DB8::1", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
      {"10.0.0.1/8", std::nullopt},  // bits past the prefix: a typing error
      {"fd00::1/8", std::nullopt},
      {"10.0.0.0/33", std::nullopt},
      {"fd00::/129", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0", std::nullopt},
      {"10.0.0.0.0", std::nullopt},
      {"256.0.0.0/8", std::nullopt},
      {"127.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const auto block = TIdAddressBlock::Parse(tc.text);
    ASSERT_EQ(block.has_value(), tc.block.has_value());
    if (block) {
      EXPECT_EQ(block->Text(), *tc.block);
    }
  }
}

TEST(TargetPolicy, SpecialUseBlocksAndTheirEdges) {
  const char* special[] = {
      "0.0.0.0", "0.255.255.255", "10.0.0.0", "10.255.255.255", "100.64.0.0", "100.127.255.255",
      "127.0.0.1", "127.255.255.255", "169.254.169.254", "172.16.0.0", "172.31.255.255",
      "192.0.0.1", "192.0.2.1", "192.168.1.1", "198.18.0.0", "198.19.255.255", "198.51.100.7",
      "203.0.113.9", "224.0.0.1", "239.255.255.255", "240.0.0.1", "255.255.255.255",
      // IPv6 outside global unicast, and the refused blocks inside it
      "::", "::1", "fc00::1", "fd12:3456::1", "fe80::1", "febf::1", "ff02::1", "100::1",
      "2001:db8::1", "2001::1", "2001:0:ffff::1", "4000::1", "::7f00:1",
      // IPv6 spellings that carry a refused IPv4 address: mapped, translated, 6to4
      "::ffff:127.0.0.1", "::ffff:169.254.169.254", "64:ff9b::10.0.0.1", "64:ff9b::7f00:1",
      "2002:7f00:1::1", "2002:c0a8:101::"};
  for (const char* a : special) EXPECT_TRUE(SpecialUseBlockOf(Address(a))) << a;
  const char* public_addresses[] = {
      "1.1.1.1", "8.8.8.8", "9.255.255.255", "11.0.0.0", "100.63.255.255", "100.128.0.0",
      "126.255.255.255", "128.0.0.0", "169.253.255.255", "172.15.255.255", "172.32.0.0",
      "192.0.1.255", "192.0.3.0", "192.167.255.255", "198.17.255.255", "198.20.0.0", "203.0.114.0",
      "223.255.255.255",
      // global unicast, and the IPv4-carrying forms of a public address
      "2001:4860::8888", "2a00:1450::1", "3ffe::1", "2001:db9::1", "2001:1::1", "::ffff:8.8.8.8",
      "64:ff9b::808:808", "2002:808:808::1"};
  for (const char* a : public_addresses) EXPECT_FALSE(SpecialUseBlockOf(Address(a))) << a;
}

TEST(TargetPolicy, HostPatternsMatchNamesSuffixesAndBlocks) {
  const auto pattern = [](const char* text) { return *TIdHostPattern::Parse(text); };
  EXPECT_TRUE(pattern("Files.Example.org").MatchesName("files.example.ORG"));
  EXPECT_TRUE(pattern("files.example.org").MatchesName("files.example.org."));
  EXPECT_FALSE(pattern("files.example.org").MatchesName("example.org"));
  EXPECT_TRUE(pattern(".example.org").MatchesName("example.org"));
  EXPECT_TRUE(pattern(".example.org").MatchesName("a.b.EXAMPLE.org"));
  EXPECT_FALSE(pattern(".example.org").MatchesName("badexample.org"));
  EXPECT_FALSE(pattern(".example.org").MatchesAddress(Address("8.8.8.8")));
  EXPECT_TRUE(pattern("10.0.0.0/8").MatchesAddress(Address("10.1.2.3")));
  EXPECT_FALSE(pattern("10.0.0.0/8").MatchesAddress(Address("11.1.2.3")));
  EXPECT_FALSE(pattern("10.0.0.0/8").MatchesName("10.1.2.3"));
  // An IPv4 block holds the IPv6 spellings of its addresses.
  EXPECT_TRUE(pattern("10.0.0.0/8").MatchesAddress(Address("::ffff:10.9.9.9")));
  EXPECT_TRUE(pattern("10.0.0.0/8").MatchesAddress(Address("64:ff9b::a09:909")));
  EXPECT_TRUE(pattern("fd00::/8").MatchesAddress(Address("fd12::1")));
  EXPECT_FALSE(pattern("fd00::/8").MatchesAddress(Address("fc12::1")));
  EXPECT_TRUE(pattern("2001:db8::1").MatchesAddress(Address("2001:db8:0::1")));
  for (const char* bad : {"", ".", "*.example.org", "http://x", "10.0.0.1/8", "a..b", "x/y",
                          "10.0.0", "exa%mple", "[::1]", "fd00::/200"})
    EXPECT_FALSE(TIdHostPattern::Parse(bad)) << bad;
}

TEST(TargetPolicy, DenyWinsAllowIsTheAdministratorsWordPublicRefusesTheRest) {
  TIdTargetPolicy policy;
  EXPECT_FALSE(policy.InForce());
  EXPECT_FALSE(policy.Check("localhost", "127.0.0.1", 80, TIdPortRule::prWeb));

  policy.PublicOnly = true;
  EXPECT_TRUE(policy.InForce());
  EXPECT_EQ(policy.Check("localhost", "127.0.0.1", 80, TIdPortRule::prWeb),
            "TARNWICK_TARGETS=public: 127.0.0.1 is in 127.0.0.0/8");
  EXPECT_EQ(policy.Check("v6.example", "::ffff:127.0.0.1", 80, TIdPortRule::prWeb),
            "TARNWICK_TARGETS=public: ::ffff:127.0.0.1 is in 127.0.0.0/8");
  EXPECT_EQ(policy.Check("v6.example", "4000::1", 80, TIdPortRule::prWeb),
            "TARNWICK_TARGETS=public: 4000::1 is outside 2000::/3");
  EXPECT_FALSE(policy.Check("example.org", "2a00:1450::1", 80, TIdPortRule::prWeb));
  // Below 1024 a destination may use only its scheme's own ports; an FTP data connection, whose
  // port its server names, any.
  const struct {
    TIdPortRule rule;
    int32_t port;
    bool admitted;
  } ports[] = {
      {TIdPortRule::prWeb, 80, true},    {TIdPortRule::prWeb, 443, true},
      {TIdPortRule::prWeb, 8080, true},  {TIdPortRule::prWeb, 1024, true},
      {TIdPortRule::prWeb, 21, false},   {TIdPortRule::prWeb, 25, false},
      {TIdPortRule::prWeb, 1023, false}, {TIdPortRule::prFtp, 21, true},
      {TIdPortRule::prFtp, 2121, true},  {TIdPortRule::prFtp, 1024, true},
      {TIdPortRule::prFtp, 80, false},   {TIdPortRule::prFtp, 25, false},
      {TIdPortRule::prFtp, 20, false},   {TIdPortRule::prAny, 25, true},
  };
  for (const auto& p : ports) {
    SCOPED_TRACE(std::to_string(static_cast<int>(p.rule)) + " " + std::to_string(p.port));
    const std::optional<std::string> rule = policy.Check("example.org", "8.8.8.8", p.port, p.rule);
    if (p.admitted)
      EXPECT_FALSE(rule) << *rule;
    else
      EXPECT_EQ(rule, "TARNWICK_TARGETS=public: port " + std::to_string(p.port) + " is below 1024");
  }
  EXPECT_TRUE(policy.Check("unresolved.example", "", 80, TIdPortRule::prWeb));

  // An allow entry lets an internal host through, by address or by name, and nothing else.
  policy.AllowListSet = true;
  policy.Allow.push_back(*TIdHostPattern::Parse("127.0.0.2"));
  policy.Allow.push_back(*TIdHostPattern::Parse("intranet.example"));
  EXPECT_FALSE(policy.Check("127.0.0.2", "127.0.0.2", 22, TIdPortRule::prWeb));
  EXPECT_FALSE(policy.Check("Intranet.Example", "10.1.1.1", 80, TIdPortRule::prWeb));
  EXPECT_EQ(policy.Check("example.org", "8.8.8.8", 80, TIdPortRule::prWeb),
            "TARNWICK_ALLOW_HOSTS has no entry for it");
  // Deny wins over allow, by address and by name.
  policy.Deny.push_back(*TIdHostPattern::Parse("127.0.0.0/8"));
  policy.Deny.push_back(*TIdHostPattern::Parse(".example"));
  EXPECT_EQ(policy.Check("127.0.0.2", "127.0.0.2", 80, TIdPortRule::prWeb),
            "TARNWICK_DENY_HOSTS entry \"127.0.0.0/8\"");
  EXPECT_EQ(policy.CheckName("intranet.example"), "TARNWICK_DENY_HOSTS entry \".example\"");
  EXPECT_FALSE(policy.CheckName("127.0.0.2"));  // a block judges the address, not the name
  // A set allow list without a usable entry admits nothing.
  TIdTargetPolicy empty_allow;
  empty_allow.AllowListSet = true;
  EXPECT_TRUE(empty_allow.InForce());
  EXPECT_TRUE(empty_allow.Check("example.org", "8.8.8.8", 80, TIdPortRule::prWeb));
  // An unreadable deny entry refuses everything, before any lookup.
  TIdTargetPolicy deny_all;
  deny_all.DenyAll = "TARNWICK_DENY_HOSTS entry \"*\" cannot be read";
  EXPECT_EQ(deny_all.CheckName("example.org"), *deny_all.DenyAll);
  EXPECT_EQ(deny_all.Check("example.org", "8.8.8.8", 80, TIdPortRule::prWeb), *deny_all.DenyAll);
}

}  // namespace
