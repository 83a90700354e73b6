#include "sockets/IdConnectAttempts.h"

#include <chrono>
#include <exception>
#include <memory>

#include "sockets/IdSocketHandle.h"
#include "sockets/IdSocketOS.h"
#include "sockets/IdStack.h"

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point moment) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(moment - Clock::now()).count();
  // Rounded up by one, so that a wait never ends just before its moment and spins.
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

}  // namespace

bool TIdConnectAttempts::Connect(TIdSocketHandle& into, const std::vector<std::string>& addresses,
                                 int32_t port) {
  all_refused_ = false;
  std::vector<std::unique_ptr<TIdSocketHandle>> pending;
  const bool bounded = Timeout >= 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(bounded ? Timeout : 0);
  Clock::time_point next_start = Clock::now();
  size_t next = 0;
  bool tried = false;
  int last_error = WsaError::HostNotFound;
  std::exception_ptr last_failure;  // set while the attempt that ended last ended by an exception

  auto win = [&](std::unique_ptr<TIdSocketHandle>& winner) {
    into.TakeOver(*winner);
    pending.clear();  // closes every other attempt
    return true;
  };

  for (;;) {
    if (bounded && tried && Clock::now() >= deadline) {
      last_error = WsaError::TimedOut;
      last_failure = nullptr;
      break;
    }
    // Start the next admitted address when its moment has come, or when nothing is pending.
    if (next < addresses.size() && (pending.empty() || Clock::now() >= next_start)) {
      const std::string& ip = addresses[next++];
      if (Admit && !Admit(ip)) continue;
      tried = true;
      auto attempt = std::make_unique<TIdSocketHandle>();
      int started = -1;
      // The address as given is what Admit judged and OnAttempt is told; the connect goes to
      // the address it leads to.
      const std::string target = TIdStack::ConnectAddress(ip);
      const int family = TIdStack::FamilyOf(target);
      if (!BoundIP.empty() && TIdStack::FamilyOf(BoundIP) != family) {
        TIdStack::SetLastError(WsaError::AddressFamilyNotSupported);
        last_failure = nullptr;
      } else {
        try {
          attempt->OpenSocket(family);
          if (!BoundIP.empty()) {
            attempt->IP = BoundIP;
            attempt->BindSocket();
          }
          if (OnSocket) OnSocket(*attempt);
          attempt->SetRemote(target, port & 0xFFFF);
          if (OnAttempt) OnAttempt(ip);
          started = attempt->StartConnect();
          last_failure = nullptr;
        } catch (...) {
          // A socket that could not be made or bound: the next address may still do.
          last_failure = std::current_exception();
          started = -1;
        }
      }
      if (started == 0) return win(attempt);
      if (started < 0) {
        // A quick failure hands over to the next address at once.
        last_error = TIdStack::LastError();
        next_start = Clock::now();
        continue;
      }
      pending.push_back(std::move(attempt));
      next_start = Clock::now() + std::chrono::milliseconds(AttemptDelay);
      continue;
    }
    if (pending.empty()) break;  // every address has been tried

    int wait = -1;
    if (next < addresses.size()) wait = MillisecondsUntil(next_start);
    if (bounded) {
      const int left = MillisecondsUntil(deadline);
      if (wait < 0 || left < wait) wait = left;
    }
    std::vector<TIdStackSocket> sockets;
    sockets.reserve(pending.size());
    for (const auto& attempt : pending) sockets.push_back(attempt->Handle());
    std::vector<bool> ended;
    const int ready = IdSocketOS::WaitConnects(sockets, wait, ended);
    if (ready < 0) {
      last_error = TIdStack::LastError();
      break;
    }
    if (ready == 0) continue;
    for (size_t i = sockets.size(); i-- > 0;) {
      if (!ended[i]) continue;
      if (pending[i]->FinishConnect() == 0) return win(pending[i]);
      last_error = TIdStack::LastError();
      last_failure = nullptr;
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      next_start = Clock::now();
    }
  }
  pending.clear();
  all_refused_ = !tried && !addresses.empty();
  TIdStack::SetLastError(last_error);
  if (last_failure) std::rethrow_exception(last_failure);
  return false;
}
