// The data-carrying FTP replies taken apart without a connection: a PASV reply's address and
// port, an EPSV reply's port, and every malformed reply refused whole, never half read.
#include "ftp/IdFTPReplies.h"

#include <gtest/gtest.h>

#include <string>

#include "rtl/Exception.h"

namespace {

// "host:port", or "refused" for EConvertError.
template <typename Parse>
std::string Outcome(Parse&& parse) {
  try {
    return parse();
  } catch (const EConvertError&) {
    return "refused";
  }
}

TEST(IdFTPReplies, PassiveReplies) {
  const std::pair<std::string, std::string> cases[] = {
      {"227 Entering Passive Mode (192,168,0,5,19,137)", "192.168.0.5:5001"},
      {"227 Entering Passive Mode (192,168,0,5,19,137).", "192.168.0.5:5001"},
      {"227 192,168,0,5,19,137", "192.168.0.5:5001"},
      {"227 =192,168,0,5,19,137", "refused"},
      {"227 Entering Passive Mode (010,000,000,001,000,021)", "10.0.0.1:21"},
      {"227 Entering Passive Mode (255,255,255,255,255,255)", "255.255.255.255:65535"},
      // Each field a decimal byte, and six of them.
      {"227 Entering Passive Mode (127,0,0,1,19)", "refused"},
      {"227 Entering Passive Mode (127,0,0,1,,19)", "refused"},
      {"227 Entering Passive Mode (127,0,0,1,256,1)", "refused"},
      {"227 Entering Passive Mode (127,0,0,1,4,0001)", "refused"},
      {"227 Entering Passive Mode (127,0,0,-1,4,1)", "refused"},
      {"227 Entering Passive Mode (127,0,0,+1,4,1)", "refused"},
      {"227 Entering Passive Mode (127, 0, 0, 1, 4, 1)", "refused"},
      {"227 Entering Passive Mode (0x7f,0,0,1,4,1)", "refused"},
      {"227 Entering Passive Mode (evil.example,0,0,1,4,1)", "refused"},
      // The parentheses the wrong way round, or only one of them.
      {"227 Entering Passive Mode )127,0,0,1,4,1(", "refused"},
      {"227 Entering Passive Mode (127,0,0,1,4,1", "refused"},
      {"227", "refused"},
      {"", "refused"},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(Outcome([&] {
                const TIdPassiveAddress a = ParsePassiveReply(reply);
                return a.Host + ":" + std::to_string(a.Port);
              }),
              expected)
        << reply;
  }
}

TEST(IdFTPReplies, ExtendedPassiveReplies) {
  const std::pair<std::string, std::string> cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", "6446"},
      {"229 Entering Extended Passive Mode (|||6446|).", "6446"},
      {"229 (!!!1!)", "1"},
      {"229 (~~~65535~)", "65535"},
      {"229 (|||00001|)", "1"},
      // The port in range, in decimal digits only, in at most five of them.
      {"229 (|||0|)", "refused"},
      {"229 (|||65536|)", "refused"},
      {"229 (|||99999|)", "refused"},
      {"229 (|||000001|)", "refused"},
      {"229 (||||)", "refused"},
      {"229 (|||-1|)", "refused"},
      {"229 (||| 80|)", "refused"},
      {"229 (|||6a|)", "refused"},
      // One delimiter, printable and no digit, in all four places; no network or address.
      {"229 (|||6446!)", "refused"},
      {"229 (1116446 1)", "refused"},
      {"229 (   6446 )", "refused"},
      {"229 (|1|127.0.0.1|6446|)", "refused"},
      {"229 (|2|::1|6446|)", "refused"},
      {"229 (||::1|6446|)", "refused"},
      // The parentheses.
      {"229 Entering Extended Passive Mode |||6446|", "refused"},
      {"229 Entering Extended Passive Mode (|||6446|", "refused"},
      {"229 )|||6446|(", "refused"},
      {"", "refused"},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(Outcome([&] { return std::to_string(ParseExtendedPassiveReply(reply)); }), expected)
        << reply;
  }
}

}  // namespace
