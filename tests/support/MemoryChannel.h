#pragma once
// An output channel that keeps what a relay writes in memory: the response, the error-log lines
// and the exit status it ended with. Readable from another thread while the relay runs.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay/OutputChannel.h"

namespace testing_support {

class MemoryChannel : public TOutputChannel {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    out_.append(data);
  }
  void Log(std::string_view line) override {
    std::lock_guard lock(mutex_);
    log_.append(line);
  }
  void End(int exit_status) override {
    std::lock_guard lock(mutex_);
    ended_ = exit_status;
  }
  bool ClientGone() override { return false; }

  std::string Output() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  size_t OutputSize() {
    std::lock_guard lock(mutex_);
    return out_.size();
  }
  std::string LogText() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::optional<int> Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::string out_;
  std::string log_;
  std::optional<int> ended_;
};

}  // namespace testing_support
