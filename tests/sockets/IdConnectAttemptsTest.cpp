// Connecting to a host with several addresses: the order of the attempts, the delay before the
// next one starts beside a pending one, quick failures, the error when none connects, the bound
// of the whole connect and the addresses left untried. Each test runs in a network of its own, so
// that any address can be put on its loopback interface.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/IdConnectAttempts.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/PrivateNetwork.h"
#include "support/ScriptedPeer.h"
#include "support/TestUtil.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Role { Refuses, Silent, Serves, ServesUnused };

struct Attempt {
  std::string ip;
  Clock::time_point started;
};

class IdConnectAttempts : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterPrivateNetwork();
    AddLoopbackAddress("fd00::2");
  }
};

// Puts a peer in each role on its address, all on one port; runs the connect and returns the
// attempts it made.
struct Scene {
  explicit Scene(const std::vector<std::pair<std::string, Role>>& roles) {
    // A port free on every address: the one a silent listener or a peer got first.
    for (const auto& [ip, role] : roles) {
      if (role == Role::Silent) {
        silent.push_back(std::make_unique<SilentListener>(ip, port));
        port = silent.back()->Port();
      } else if (role == Role::Serves) {
        peers.push_back(std::make_unique<ScriptedPeer>(
            ip, port, [](ScriptedPeer& p) { p.Accept().WaitClosed(10s); }));
        port = peers.back()->Port();
      } else if (role == Role::ServesUnused) {
        peers.push_back(std::make_unique<ScriptedPeer>(ip, port, [](ScriptedPeer& p) {
          if (!p.NoConnection(1s)) throw PeerFailure("an untried address was connected to");
        }));
        port = peers.back()->Port();
      }
      addresses.push_back(ip);
    }
    if (port == 0) port = FreePort();
  }

  bool Connect(TIdConnectAttempts& connect) {
    connect.OnAttempt = [this](const std::string& ip) { attempts.push_back({ip, Clock::now()}); };
    return connect.Connect(handle, addresses, port);
  }

  std::vector<std::string> AttemptedIPs() const {
    std::vector<std::string> ips;
    for (const Attempt& a : attempts) ips.push_back(a.ip);
    return ips;
  }

  long GapMs(size_t i) const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 attempts.at(i).started - attempts.at(i - 1).started)
                                 .count());
  }

  std::string Finish() {
    handle.ResetBinding();
    std::string failures;
    for (auto& peer : peers) failures += peer->Finish();
    return failures;
  }

  int port = 0;
  std::vector<std::unique_ptr<SilentListener>> silent;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::vector<std::string> addresses;
  std::vector<Attempt> attempts;
  TIdSocketHandle handle;
};

TEST_F(IdConnectAttempts, TheFirstAddressThatAnswersWins) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Role>> roles;
    std::string winner;
    std::vector<std::string> attempted;
  } cases[] = {
      {"one address", {{"127.0.0.1", Role::Serves}}, "127.0.0.1", {"127.0.0.1"}},
      {"IPv6 address", {{"::1", Role::Serves}}, "::1", {"::1"}},
      {"first refuses, second serves",
       {{"127.0.0.2", Role::Refuses}, {"127.0.0.1", Role::Serves}},
       "127.0.0.1",
       {"127.0.0.2", "127.0.0.1"}},
      {"IPv6 refuses, IPv4 serves",
       {{"::1", Role::Refuses}, {"127.0.0.1", Role::Serves}},
       "127.0.0.1",
       {"::1", "127.0.0.1"}},
      {"first serves, second never tried",
       {{"fd00::2", Role::Serves}, {"127.0.0.1", Role::ServesUnused}},
       "fd00::2",
       {"fd00::2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(c.roles);
    TIdConnectAttempts connect;
    ASSERT_TRUE(scene.Connect(connect));
    EXPECT_TRUE(scene.handle.IsOpen());
    EXPECT_EQ(scene.handle.RemoteIP(), c.winner);
    EXPECT_EQ(scene.handle.RemotePort(), scene.port);
    EXPECT_EQ(scene.handle.Family(), TIdStack::FamilyOf(c.winner));
    EXPECT_EQ(scene.AttemptedIPs(), c.attempted);
    // A refused attempt hands over at once, without the delay kept for a pending one.
    for (size_t i = 1; i < scene.attempts.size(); ++i)
      EXPECT_LT(scene.GapMs(i), TIdConnectAttempts::AttemptDelay);
    EXPECT_EQ(scene.Finish(), "");
  }
}

TEST_F(IdConnectAttempts, APendingAttemptGetsCompanyAfterTheDelayAndLoses) {
  Scene scene({{"127.0.0.2", Role::Silent}, {"::1", Role::Serves}});
  TIdConnectAttempts connect;
  ASSERT_TRUE(scene.Connect(connect));
  EXPECT_EQ(scene.handle.RemoteIP(), "::1");
  ASSERT_EQ(scene.AttemptedIPs(), (std::vector<std::string>{"127.0.0.2", "::1"}));
  // About 250 ms: not before, and not much later (loosely, the machine may be busy).
  EXPECT_GE(scene.GapMs(1), TIdConnectAttempts::AttemptDelay - 5);
  EXPECT_LT(scene.GapMs(1), 5000);
  EXPECT_EQ(scene.Finish(), "");
}

TEST_F(IdConnectAttempts, WhenNoneConnectsTheLastEndedAttemptGivesTheError) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Role>> roles;
    int timeout;
    int error;
  } cases[] = {
      {"every address refuses",
       {{"127.0.0.2", Role::Refuses}, {"::1", Role::Refuses}, {"127.0.0.1", Role::Refuses}},
       -1,
       10061},
      // The bound covers the whole connect, not each address.
      {"the bound runs out",
       {{"127.0.0.2", Role::Silent}, {"127.0.0.3", Role::Silent}},
       400,
       10060},
      {"a silent one outlives a refusal",
       {{"127.0.0.2", Role::Silent}, {"127.0.0.1", Role::Refuses}},
       600,
       10060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(c.roles);
    TIdConnectAttempts connect;
    connect.Timeout = c.timeout;
    const auto start = Clock::now();
    EXPECT_FALSE(scene.Connect(connect));
    EXPECT_EQ(TIdStack::LastError(), c.error);
    EXPECT_FALSE(scene.handle.IsOpen());
    EXPECT_FALSE(connect.AllRefused());
    EXPECT_EQ(scene.attempts.size(), c.roles.size());
    if (c.timeout >= 0) {
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.timeout));
    }
    EXPECT_EQ(scene.Finish(), "");
  }
}

TEST_F(IdConnectAttempts, AnAddressNotAdmittedIsNeverConnectedTo) {
  {
    Scene scene({{"fd00::2", Role::ServesUnused}, {"127.0.0.1", Role::Serves}});
    TIdConnectAttempts connect;
    connect.Admit = [](const std::string& ip) { return ip != "fd00::2"; };
    ASSERT_TRUE(scene.Connect(connect));
    EXPECT_EQ(scene.handle.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(scene.AttemptedIPs(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(scene.Finish(), "");
  }
  {
    Scene scene({{"fd00::2", Role::ServesUnused}, {"127.0.0.1", Role::ServesUnused}});
    TIdConnectAttempts connect;
    connect.Admit = [](const std::string&) { return false; };
    EXPECT_FALSE(scene.Connect(connect));
    EXPECT_TRUE(connect.AllRefused());
    EXPECT_TRUE(scene.attempts.empty());
    EXPECT_EQ(scene.Finish(), "");
  }
}

TEST_F(IdConnectAttempts, ABoundLocalAddressReachesOnlyItsOwnFamily) {
  Scene scene({{"::1", Role::ServesUnused}, {"127.0.0.1", Role::Serves}});
  TIdConnectAttempts connect;
  connect.BoundIP = "127.0.0.1";
  ASSERT_TRUE(scene.Connect(connect));
  EXPECT_EQ(scene.handle.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(scene.handle.IP, "127.0.0.1");
  EXPECT_EQ(scene.Finish(), "");
}

// An IPv4-mapped address goes over an IPv4 socket (an IPv6 one on Windows reaches no IPv4
// peer), so a bound IPv4 address reaches it too; the attempt is still told as written.
TEST_F(IdConnectAttempts, AMappedAddressIsReachedOverIPv4) {
  for (const char* bound : {"", "127.0.0.1"}) {
    SCOPED_TRACE(bound);
    Scene scene({{"127.0.0.1", Role::Serves}});
    scene.addresses = {"::ffff:127.0.0.1"};
    TIdConnectAttempts connect;
    connect.BoundIP = bound;
    ASSERT_TRUE(scene.Connect(connect));
    EXPECT_EQ(scene.handle.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(scene.handle.IP, "127.0.0.1");
    EXPECT_EQ(scene.AttemptedIPs(), std::vector<std::string>{"::ffff:127.0.0.1"});
    EXPECT_EQ(scene.Finish(), "");
  }
}

}  // namespace
