#include "rtl/Application.h"

#include <deque>
#include <mutex>
#include <thread>

namespace {

std::mutex queue_mutex;
std::deque<std::function<void()>>& Queue() {
  static std::deque<std::function<void()>> queue;
  return queue;
}

// Static initialisation runs on the thread that loads the program.
const std::thread::id main_thread_id = std::this_thread::get_id();

}  // namespace

namespace Application {

void PostMessage(std::function<void()> message) {
  std::lock_guard lock(queue_mutex);
  Queue().push_back(std::move(message));
}

bool HasPendingMessages() {
  std::lock_guard lock(queue_mutex);
  return !Queue().empty();
}

bool HandleMessage() {
  std::function<void()> message;
  {
    std::lock_guard lock(queue_mutex);
    if (Queue().empty()) return false;
    message = std::move(Queue().front());
    Queue().pop_front();
  }
  if (message) message();
  return true;
}

void ProcessMessages() {
  while (HandleMessage()) {
  }
}

}  // namespace Application

bool IsMainThread() {
  return std::this_thread::get_id() == main_thread_id;
}
