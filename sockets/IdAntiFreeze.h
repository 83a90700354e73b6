#pragma once
// The idle hook: while a socket operation blocks, it lets the process's message queue run on the
// main thread. The last instance created is the one registered.
#include "support/IdBaseComponent.h"

class TIdAntiFreeze : public TIdBaseComponent {
 public:
  explicit TIdAntiFreeze(TComponent* owner = nullptr);
  ~TIdAntiFreeze() override;

  bool Active = true;
  bool ApplicationHasPriority = true;
  int IdleTimeOut = 250;  // milliseconds
  bool OnlyWhenIdle = true;

  // The registered instance, or nullptr.
  static TIdAntiFreeze* Instance();
  // A blocking operation's turn: pumps the message queue when the rules allow it.
  static void DoProcess(bool caller_is_idle, bool force = false);
  // The slice a wait is cut into: the registered instance's IdleTimeOut while one is registered
  // and active, otherwise 0 (no slicing).
  static int WaitSlice();

  // How many turns pumped the queue (for tests that watch the rule).
  static int PumpCount();

 private:
  void Pump();
};
