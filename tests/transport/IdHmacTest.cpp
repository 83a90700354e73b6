// HMAC-SHA256 from the platform's library against the published vectors of RFC 4231: a short
// key, a key shorter than the hash, and one longer than a block (which is hashed first).
#include "transport/IdHmac.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const IdHmac::TSha256& mac) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : mac) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

TEST(IdHmac, Sha256MatchesThePublishedVectors) {
  struct {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(IdHmac::Sha256(c.key, c.data)), c.mac) << c.data;
}

}  // namespace
