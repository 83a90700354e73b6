#pragma once
// The process's message queue and the identity of its main thread. Blocking socket operations let
// the idle hook pump this queue while they wait, so work posted here runs on the main thread in
// the middle of a wait.
#include <functional>

namespace Application {

void PostMessage(std::function<void()> message);
bool HasPendingMessages();
// Runs every pending message, including ones posted while running.
void ProcessMessages();
// Runs one pending message; false when there was none.
bool HandleMessage();

}  // namespace Application

// True on the thread that started the process.
bool IsMainThread();
