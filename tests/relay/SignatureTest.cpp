// Signed addresses as the relay reads them. The signatures here were made with OpenSSL's own
// command line (`openssl dgst -sha256 -hmac KEY -binary | basenc --base64url | tr -d =`), not with
// the relay's code.
#include "relay/Signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Signature::TVerdict;

const std::string kKey = "0123456789abcdef-key-one";
const std::string kOtherKey = "second-key-for-rotation";
// "0.http://example.com/a.txt" with each key, "4102444800.txt.a/moc.elpmaxe//:ptth" and
// "1.http://example.com/a.txt" with the first.
const std::string kNever = "Swh7Xd6sHgH5_ltHLf25ob4IGu-BzSri5dFhl2F5dC4.0.http://example.com/a.txt";
const std::string kNeverOtherKey =
    "TSy1_NL8KU6OIyQx3EBRRxltNDsFNNPjhbKavNuvqy4.0.http://example.com/a.txt";
const std::string kBackwards =
    "tvRuznclvDhZmVlPK_IXNb5euwEypju3HGIVEvqejks.4102444800.txt.a/moc.elpmaxe//:ptth";
const std::string kLongAgo =
    "87sCL1wHKq5fahxW0wEXLfZF3lBzbvzJfgxb5d1ktDs.1.http://example.com/a.txt";

constexpr int64_t kNow = 1800000000;

TEST(SignedAddress, VerdictsAndTheAddressTheyLeave) {
  const std::vector<std::string> one = {kKey};
  const std::vector<std::string> rotated = {kOtherKey, kKey};
  struct {
    std::string query;
    std::vector<std::string> keys;
    TVerdict verdict;
    std::string address;
  } cases[] = {
      {kNever, one, TVerdict::Valid, "http://example.com/a.txt"},
      {kBackwards, one, TVerdict::Valid, "txt.a/moc.elpmaxe//:ptth"},
      // Rotation: a link signed with either key holds while both are set.
      {kNever, rotated, TVerdict::Valid, "http://example.com/a.txt"},
      {kNeverOtherKey, rotated, TVerdict::Valid, "http://example.com/a.txt"},
      {kNeverOtherKey, one, TVerdict::Wrong, "http://example.com/a.txt"},
      // Signed for another address, or with another expiry: wrong.
      {kNever.substr(0, 46) + "http://example.com/b.txt", one, TVerdict::Wrong,
       "http://example.com/b.txt"},
      {kNever.substr(0, 44) + "9" + kNever.substr(45), one, TVerdict::Wrong,
       "http://example.com/a.txt"},
      {"A" + kNever.substr(1), one, TVerdict::Wrong, "http://example.com/a.txt"},
      {kLongAgo, one, TVerdict::Expired, "http://example.com/a.txt"},
      // An unsigned address, plain or backwards, has no signature at all.
      {"http://example.com/a.txt", one, TVerdict::Missing, "http://example.com/a.txt"},
      {"txt.a/moc.elpmaxe//:ptth", one, TVerdict::Missing, "txt.a/moc.elpmaxe//:ptth"},
      {kNever.substr(1), one, TVerdict::Missing, kNever.substr(1)},
      {"*" + kNever.substr(1), one, TVerdict::Missing, "*" + kNever.substr(1)},
      {kNever.substr(0, 44), one, TVerdict::Malformed, kNever.substr(0, 44)},
      {kNever.substr(0, 44) + "x.http://example.com/a.txt", one, TVerdict::Malformed,
       kNever.substr(0, 44) + "x.http://example.com/a.txt"},
      {kNever.substr(0, 44) + ".http://example.com/a.txt", one, TVerdict::Malformed,
       kNever.substr(0, 44) + ".http://example.com/a.txt"},
      {kNever.substr(0, 44) + "0.", one, TVerdict::Malformed, kNever.substr(0, 44) + "0."},
      {kNever.substr(0, 44) + "1234567890123456789.http://example.com/a.txt", one,
       TVerdict::Malformed, kNever.substr(0, 44) + "1234567890123456789.http://example.com/a.txt"},
  };
  for (const auto& c : cases) {
    const Signature::TChecked checked = Signature::Check(c.query, c.keys, kNow);
    EXPECT_EQ(Signature::VerdictText(checked.Verdict), Signature::VerdictText(c.verdict))
        << c.query;
    EXPECT_EQ(checked.Address, c.address) << c.query;
  }
}

// A link that expires holds up to its second, not after it.
TEST(SignedAddress, ExpiresAfterItsSecond) {
  const std::string link = Signature::Sign("http://example.com/a.txt", kNow, kKey);
  EXPECT_EQ(Signature::Check(link, {kKey}, kNow).Verdict, TVerdict::Valid);
  EXPECT_EQ(Signature::Check(link, {kKey}, kNow + 1).Verdict, TVerdict::Expired);
}

TEST(SignedAddress, SignsAsTheCommandLineDoes) {
  EXPECT_EQ(Signature::Sign("http://example.com/a.txt", 0, kKey), kNever);
  EXPECT_EQ(Signature::Sign("txt.a/moc.elpmaxe//:ptth", 4102444800, kKey), kBackwards);
}

}  // namespace
