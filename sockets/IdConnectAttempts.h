#pragma once
// Connecting to a host that has several addresses: they are tried in the order given, each new
// attempt starting beside the ones still pending when those have not completed within
// AttemptDelay, or at once when an attempt fails; the first connection that completes wins and
// every other attempt is closed.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TIdSocketHandle;

class TIdConnectAttempts {
 public:
  // How long an attempt has to itself before the next address is tried beside it.
  static constexpr int AttemptDelay = 250;

  // Local address to bind each attempt to; empty for any. An address of the other family cannot
  // be reached from it and fails at once.
  std::string BoundIP;
  // Bound of the whole connect in milliseconds (negative: none). When it runs out the connect
  // fails as timed out (10060).
  int Timeout = -1;
  // Asked with each address before it is tried; false leaves the address untried.
  std::function<bool(const std::string& ip)> Admit;
  // Told of each attempt as it starts.
  std::function<void(const std::string& ip)> OnAttempt;
  // Each attempt's socket is set up by this before it connects (options such as no-delay).
  std::function<void(TIdSocketHandle& socket)> OnSocket;

  // Connects `into` (which must not be open) to the first of `addresses` that answers on `port`.
  // True when connected. False when no attempt connected, with the error of the attempt that
  // ended last in TIdStack::LastError(), or 10060 when the bound ran out; when Admit refused every
  // address nothing was tried and AllRefused() tells so. When the attempt that ended last could
  // not even make or bind its socket, that exception is raised instead.
  bool Connect(TIdSocketHandle& into, const std::vector<std::string>& addresses, int32_t port);
  bool AllRefused() const { return all_refused_; }

 private:
  bool all_refused_ = false;
};
