#pragma once
// A network of the test's own: the test program moves into a network namespace and a mount
// namespace of its own, where only its loopback interface exists (up), any address can be added
// to it, and names come only from an /etc/hosts of the test's, so that names with any set of
// addresses can be made without touching the machine or reaching outside it. Servers and relay runs
// started afterwards inherit it. Needs root.
#include <string>

namespace testing_support {

// Enters the namespaces; later calls do nothing. Must run while the program has one thread only
// (before any scripted peer starts), which is the case at the start of a test.
void EnterPrivateNetwork();
// Adds an address (IPv4 or IPv6, without prefix length) to the loopback interface; one already
// there stays.
void AddLoopbackAddress(const std::string& address);
// Replaces the private /etc/hosts with these lines (localhost entries come first by themselves).
void WriteHostsFile(const std::string& lines);

}  // namespace testing_support
