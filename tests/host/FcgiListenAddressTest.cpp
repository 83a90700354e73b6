// The address --listen takes, read without a socket: its three shapes, and what is no address.
#include <gtest/gtest.h>

#include <string>

#include "host/FcgiListenAddress.h"
#include "rtl/Exception.h"

namespace {

using namespace Fcgi;

// Each row checks all three fields, so a value left in the shape that does not apply fails too: a
// socket path goes with an empty host and port 0, a host and port with an empty path.
TEST(FcgiListenAddress, ReadsTheThreeShapes) {
  // Colons after the unix: prefix belong to the path. Brackets are dropped from an IPv6 host but
  // its %lo zone stays, and 09000 reads as decimal 9000.
  const struct {
    std::string address;
    std::string unix_path;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"unix:/run/tarnwick/tarnwick.sock", "/run/tarnwick/tarnwick.sock", "", 0},
      {"unix:relative:with:colons", "relative:with:colons", "", 0},
      {"127.0.0.1:9000", "", "127.0.0.1", 9000},
      {"0.0.0.0:1", "", "0.0.0.0", 1},
      {"[::1]:65535", "", "::1", 65535},
      {"[fe80::1%lo]:9000", "", "fe80::1%lo", 9000},
      {"127.0.0.1:09000", "", "127.0.0.1", 9000},
      // The listener finds out whether the system can bind what is left.
      {"localhost:9000", "", "localhost", 9000},
  };
  for (const auto& c : cases) {
    const TListenAddress parsed = ParseListenAddress(c.address);
    EXPECT_EQ(parsed.UnixPath, c.unix_path) << c.address;
    EXPECT_EQ(parsed.Host, c.host) << c.address;
    EXPECT_EQ(parsed.Port, c.port) << c.address;
  }
}

TEST(FcgiListenAddress, RefusesWhatIsNoAddressInOneLine) {
  // The large ports catch narrowing: 65536 cut to 16 bits would be 0, and 4294967297, which is
  // 2^32 + 1, would pass as port 1. The long run of zeros still has the value 9000000, so it is
  // refused for its range.
  const struct {
    std::string address;
    std::string message;
  } cases[] = {
      {"unix:", "unix:: not a usable socket path"},
      {"9000", "9000: not unix:PATH, IPV4:PORT or [IPV6]:PORT"},
      {":9000", ":9000: not unix:PATH, IPV4:PORT or [IPV6]:PORT"},
      {"127.0.0.1:", "127.0.0.1:: not unix:PATH, IPV4:PORT or [IPV6]:PORT"},
      {"127.0.0.1:90a", "127.0.0.1:90a: not unix:PATH, IPV4:PORT or [IPV6]:PORT"},
      {"127.0.0.1:-1", "127.0.0.1:-1: not unix:PATH, IPV4:PORT or [IPV6]:PORT"},
      {"::1:9000", "::1:9000: not unix:PATH, IPV4:PORT or [IPV6]:PORT"},
      {"[]:9000", "[]:9000: not unix:PATH, IPV4:PORT or [IPV6]:PORT"},
      {"", ": not unix:PATH, IPV4:PORT or [IPV6]:PORT"},
      // A port is 1 to 65535: none wraps round to another.
      {"127.0.0.1:0", "127.0.0.1:0: the port is not 1 to 65535"},
      {"127.0.0.1:00000", "127.0.0.1:00000: the port is not 1 to 65535"},
      {"127.0.0.1:65536", "127.0.0.1:65536: the port is not 1 to 65535"},
      {"127.0.0.1:99999", "127.0.0.1:99999: the port is not 1 to 65535"},
      {"[::1]:4294967297", "[::1]:4294967297: the port is not 1 to 65535"},
      {"[::1]:000000000000000000000000000009000000",
       "[::1]:000000000000000000000000000009000000: the port is not 1 to 65535"},
  };
  for (const auto& c : cases) {
    try {
      ParseListenAddress(c.address);
      // Reached only when the call returns without throwing; the failure is not fatal, so later
      // rows still run.
      ADD_FAILURE() << c.address << " was taken";
    } catch (const Exception& e) {
      // The whole text is compared, including the address in front, so an empty address gives a
      // message starting with a colon.
      EXPECT_EQ(e.Message(), c.message) << c.address;
    }
  }
}

}  // namespace
