/*
 * Keeps one process-wide pointer to the latest instance, through which the static calls reach its
 * settings: a socket wait asks WaitSlice how long to block, then offers a turn through DoProcess,
 * which may pump messages.
 */
#include "sockets/IdAntiFreeze.h"

#include "rtl/Application.h"

namespace {
TIdAntiFreeze* registered = nullptr;
int pump_count = 0;
}  // namespace

TIdAntiFreeze::TIdAntiFreeze(TComponent* owner) : TIdBaseComponent(owner) {
  registered = this;
}

TIdAntiFreeze::~TIdAntiFreeze() {
  // Destroying an older instance must not unregister a newer one.
  if (registered == this) registered = nullptr;
}

TIdAntiFreeze* TIdAntiFreeze::Instance() {
  return registered;
}

int TIdAntiFreeze::PumpCount() {
  return pump_count;
}

int TIdAntiFreeze::WaitSlice() {
  return registered && registered->Active && registered->IdleTimeOut > 0 ? registered->IdleTimeOut
                                                                         : 0;
}

void TIdAntiFreeze::DoProcess(bool caller_is_idle, bool force) {
  if (!registered || !IsMainThread()) return;
  // `force` lifts just the idle rule; an inactive instance still does not pump.
  if (registered->OnlyWhenIdle && !caller_is_idle && !force) return;
  if (!registered->Active) return;
  registered->Pump();
}

void TIdAntiFreeze::Pump() {
  ++pump_count;
  if (ApplicationHasPriority)
    Application::ProcessMessages();
  else
    Application::HandleMessage();
}
