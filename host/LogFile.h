#pragma once
// TARNWICK_LOG_FILE: a file that every error-log line is also appended to, for web servers that
// keep no CGI program's standard error (IIS). Each line goes in with one write in append mode, so
// the lines of relays that run at once never mix.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "relay/OutputChannel.h"

// An open log file; one implementation per platform (LogFile_posix.cpp, LogFile_win32.cpp).
class TLogFile {
 public:
  // Opens `path` for appending, created when missing; nullptr with the system's reason in
  // `error` when it cannot be.
  static std::unique_ptr<TLogFile> Open(const std::string& path, std::string& error);
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;
  // Appends one line, its line end included; a line that cannot be written is lost.
  void Append(std::string_view line);

 private:
  explicit TLogFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// A channel whose log lines go to a log file as well; everything else is the inner channel's.
class TLogFileChannel : public TOutputChannel {
 public:
  TLogFileChannel(TOutputChannel& inner, std::unique_ptr<TLogFile> file)
      : inner_(inner), file_(std::move(file)) {}
  void Write(std::string_view data) override { inner_.Write(data); }
  int SplicePipe() override { return inner_.SplicePipe(); }
  void Spliced(int64_t count) override { inner_.Spliced(count); }
  void Log(std::string_view line) override {
    inner_.Log(line);
    file_->Append(line);
  }
  void End(int exit_status) override { inner_.End(exit_status); }
  bool ClientGone() override { return inner_.ClientGone(); }

 private:
  TOutputChannel& inner_;
  std::unique_ptr<TLogFile> file_;
};
