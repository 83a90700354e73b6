// The server on a Windows web server's named pipe (FcgiPipe.h). IIS and mod_fcgid do not say
// whether they made the pipe for overlapped I/O: every call on it passes an OVERLAPPED and waits
// for its end, which serves both kinds. A request runs in a process of its own, started from
// this program for it, since a request blocked in a name lookup or a receive cannot be ended
// from inside its process on Windows; ending its process ends every wait and closes its origin
// connection. While a request runs, a thread passes its records on as they come, and the server
// looks at the web server's side without waiting (PeekNamedPipe) for an abort or a close.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/FcgiConnection.h"
#include "host/FcgiHandOver.h"
#include "host/FcgiPipe.h"
#include "host/FcgiProcess.h"
#include "host/FcgiSignals.h"

namespace Fcgi {

namespace {

// Set in the server's environment, so that the processes it starts know they run one request.
constexpr const char* kRequestMarker = "_TARNWICK_FCGI_REQUEST_";
// How often the server looks at the web server's side while a request runs: an abort waits no
// longer than this.
constexpr DWORD kRestMs = 10;
constexpr DWORD kBlock = 64 * 1024;

bool NoHandle(HANDLE handle) {
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

// Calls on the web server's pipe, whichever way it was made.
class TPipeCalls {
 public:
  explicit TPipeCalls(HANDLE pipe)
      : pipe_(pipe),
        read_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        write_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~TPipeCalls() {
    ::CloseHandle(read_event_);
    ::CloseHandle(write_event_);
  }
  TPipeCalls(const TPipeCalls&) = delete;
  TPipeCalls& operator=(const TPipeCalls&) = delete;

  // Waits for the web server to connect; false when the pipe fails. A client that came and went
  // before the call is let go and waited for anew.
  bool Connect() {
    for (;;) {
      OVERLAPPED call = Fresh(read_event_);
      DWORD unused = 0;
      if (::ConnectNamedPipe(pipe_, &call) || (::GetLastError() == ERROR_IO_PENDING &&
                                               ::GetOverlappedResult(pipe_, &call, &unused, TRUE)))
        return true;
      const DWORD error = ::GetLastError();
      if (error == ERROR_PIPE_CONNECTED) return true;
      if (error != ERROR_NO_DATA) return false;
      ::DisconnectNamedPipe(pipe_);
    }
  }
  // Closes the connection; with `flush`, once the web server has read what is left. (A web
  // server that went or broke the protocol is not waited for: under Wine the wait would last.)
  void Disconnect(bool flush) {
    if (flush) ::FlushFileBuffers(pipe_);
    ::DisconnectNamedPipe(pipe_);
  }
  // Up to `size` bytes; 0 when the web server closed the connection.
  DWORD Read(char* buffer, DWORD size) {
    OVERLAPPED call = Fresh(read_event_);
    DWORD got = 0;
    if (!::ReadFile(pipe_, buffer, size, nullptr, &call) && ::GetLastError() != ERROR_IO_PENDING)
      return 0;
    return ::GetOverlappedResult(pipe_, &call, &got, TRUE) ? got : 0;
  }
  // Reads and writes may go on at once, one of each (each has its own event).
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      OVERLAPPED call = Fresh(write_event_);
      DWORD put = 0;
      const DWORD size = static_cast<DWORD>(std::min<size_t>(data.size(), kBlock));
      if (!::WriteFile(pipe_, data.data(), size, nullptr, &call) &&
          ::GetLastError() != ERROR_IO_PENDING)
        return false;
      if (!::GetOverlappedResult(pipe_, &call, &put, TRUE) || put == 0) return false;
      data.remove_prefix(put);
    }
    return true;
  }
  // Bytes waiting to be read, without waiting; nothing when the web server has gone.
  std::optional<DWORD> Waiting() { return Available(pipe_); }

  static std::optional<DWORD> Available(HANDLE pipe) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
    return available;
  }

 private:
  static OVERLAPPED Fresh(HANDLE event) {
    ::ResetEvent(event);
    OVERLAPPED call{};
    call.hEvent = event;
    return call;
  }

  HANDLE pipe_;
  HANDLE read_event_;
  HANDLE write_event_;
};

// The shutdown event of the web server: the server ends at once when no request runs, else
// once its request is done.
class TShutdown {
 public:
  void Watch(HANDLE event) {
    std::thread([this, event] {
      if (::WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      if (!busy_) ::ExitProcess(0);
    }).detach();
  }
  void Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = true;
  }
  // The request is done; true when the server is to stop now.
  bool End() {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
    return stop_;
  }

 private:
  std::mutex mutex_;
  bool busy_ = false;
  bool stop_ = false;
};

// The event handle the web server passes in decimal, or none.
HANDLE ShutdownEvent() {
  const char* text = std::getenv("_FCGI_SHUTDOWN_EVENT_");
  if (text == nullptr || *text == '\0') return nullptr;
  uintptr_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > UINTPTR_MAX / 10) return nullptr;
    value = value * 10 + static_cast<uintptr_t>(*c - '0');
  }
  return reinterpret_cast<HANDLE>(value);
}

// A request process: its handle, the pipe its records come on, and the pipe its request went
// on, which stays open while it runs: the process ends when that one closes, so that it never
// outlives the server, however the server ends.
struct TRequestProcess {
  HANDLE Process = nullptr;
  HANDLE Records = nullptr;
  HANDLE HandOver = nullptr;
  ~TRequestProcess() {
    End();
    if (Records != nullptr) ::CloseHandle(Records);
    if (Process != nullptr) ::CloseHandle(Process);
    if (HandOver != nullptr) ::CloseHandle(HandOver);
  }
  // Ends it wherever it waits, and with it its origin connection.
  void End() {
    if (Process == nullptr) return;
    ::TerminateProcess(Process, kAbortedStatus);
    ::WaitForSingleObject(Process, INFINITE);
  }
};

// Starts this program for `request`; false when it cannot be started. Only the two pipe ends
// it is given are inheritable while it starts.
bool StartRequestProcess(const TRequest& request, TRequestProcess& started) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE hand_over_read = nullptr;
  HANDLE hand_over_write = nullptr;
  HANDLE records_read = nullptr;
  HANDLE records_write = nullptr;
  if (!::CreatePipe(&hand_over_read, &hand_over_write, &inherited, kBlock)) return false;
  if (!::CreatePipe(&records_read, &records_write, &inherited, kBlock)) {
    ::CloseHandle(hand_over_read);
    ::CloseHandle(hand_over_write);
    return false;
  }
  ::SetHandleInformation(hand_over_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(records_read, HANDLE_FLAG_INHERIT, 0);
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::wstring command = L"\"" + path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = hand_over_read;
  startup.hStdOutput = records_write;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  const bool ok = ::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  ::CloseHandle(hand_over_read);
  ::CloseHandle(records_write);
  if (!ok) {
    ::CloseHandle(hand_over_write);
    ::CloseHandle(records_read);
    return false;
  }
  ::CloseHandle(process.hThread);
  started.Process = process.hProcess;
  started.Records = records_read;
  started.HandOver = hand_over_write;
  // The message fits the pipe or is read as it goes; a process that died first fails the write,
  // and its end tells the rest.
  const std::string message = EncodeHandOver(request, 1);
  std::string_view left = message;
  while (!left.empty()) {
    DWORD put = 0;
    if (!::WriteFile(hand_over_write, left.data(), static_cast<DWORD>(left.size()), &put,
                     nullptr) ||
        put == 0)
      break;
    left.remove_prefix(put);
  }
  return true;
}

// Passes a request process's records on to the web server as they come, whole records only, on
// a thread of its own; it ends when the process's end of the pipe closes.
class TForwarder {
 public:
  TForwarder(HANDLE records, TPipeCalls& calls)
      : thread_([this, records, &calls] {
          std::string block(kBlock, '\0');
          DWORD got = 0;
          while (::ReadFile(records, block.data(), kBlock, &got, nullptr) && got > 0) {
            if (!calls.WriteAll(records_.Feed(std::string_view(block.data(), got)))) {
              failed_ = true;
              break;
            }
          }
          done_ = true;
        }) {}
  ~TForwarder() { Finish(); }
  TForwarder(const TForwarder&) = delete;
  TForwarder& operator=(const TForwarder&) = delete;

  bool Done() const { return done_; }
  // Waits for the end; false when the web server could not take the records.
  bool Finish() {
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }
  // What went on; read after Finish.
  const TWholeRecords& Records() const { return records_; }

 private:
  TWholeRecords records_;
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// What became of a request.
enum class TOutcome {
  Ended,   // its end is in the connection's output; the connection goes on as it asked
  Closed,  // the connection is to be closed: the web server went, broke the protocol, or the
           // request's process crashed in the middle of a record
};

class TPipeServer {
 public:
  TPipeServer(HANDLE pipe, const std::function<bool(std::string_view name)>& keep)
      : calls_(pipe), keep_(keep) {}

  int Run(HANDLE shutdown_event) {
    if (shutdown_event != nullptr) shutdown_.Watch(shutdown_event);
    for (;;) {
      if (!calls_.Connect()) return 1;
      const TConnectionEnd end = Serve();
      calls_.Disconnect(end.Orderly);
      if (end.Stop) return 0;
    }
  }

 private:
  struct TConnectionEnd {
    bool Orderly;  // the protocol ended it, every answer sent
    bool Stop;     // the server is to stop
  };

  // One connection, request after request.
  TConnectionEnd Serve() {
    TConnection connection(ServerValues{}, keep_);
    std::optional<TRequest> started;
    bool aborted = false;
    connection.OnStart = [&started](const TRequest& request) { started = request; };
    connection.OnAbort = [&aborted] { aborted = true; };
    for (;;) {
      if (!SendOutput(connection)) return {false, false};
      if (connection.Finished()) return {true, false};
      if (started) {
        shutdown_.Begin();
        aborted = false;
        const TOutcome outcome = Run(*started, connection, aborted);
        started.reset();
        const bool sent = outcome == TOutcome::Ended && SendOutput(connection);
        if (shutdown_.End()) return {sent, true};
        if (!sent) return {false, false};
        continue;
      }
      const DWORD got = calls_.Read(buffer_, sizeof buffer_);
      if (got == 0) return {false, false};
      try {
        connection.Feed(std::string_view(buffer_, got));
      } catch (const EFcgiProtocolError&) {
        return {false, false};
      }
    }
  }

  bool SendOutput(TConnection& connection) {
    std::string& output = connection.Output();
    if (output.empty()) return true;
    const bool sent = calls_.WriteAll(output);
    output.clear();
    return sent;
  }

  // Runs the request in a process of its own, passing its records on, and watches the web
  // server meanwhile for an abort or a close.
  TOutcome Run(const TRequest& request, TConnection& connection, const bool& aborted) {
    TRequestProcess process;
    if (!StartRequestProcess(request, process)) {
      connection.Ended(kAbortedStatus);
      return TOutcome::Ended;
    }
    TForwarder forwarder(process.Records, calls_);
    // The web server went or broke the protocol: the request ends with its connection.
    const auto close = [&process, &forwarder] {
      process.End();
      forwarder.Finish();
      return TOutcome::Closed;
    };
    for (;;) {
      if (forwarder.Done()) break;  // the process has ended and its records are all passed on
      const std::optional<DWORD> sent = calls_.Waiting();
      if (!sent) return close();
      if (*sent == 0) {
        ::WaitForSingleObject(process.Process, kRestMs);
        continue;
      }
      const DWORD got = calls_.Read(buffer_, std::min<DWORD>(*sent, sizeof buffer_));
      if (got == 0) return close();
      try {
        connection.Feed(std::string_view(buffer_, got));
      } catch (const EFcgiProtocolError&) {
        return close();
      }
      if (aborted) {
        // Ended where it waits; the records passed on so far are whole.
        process.End();
        if (!forwarder.Finish()) return TOutcome::Closed;
        connection.Ended(kAbortedStatus);
        return TOutcome::Ended;
      }
    }
    const TWholeRecords& records = forwarder.Records();
    if (!forwarder.Finish()) return TOutcome::Closed;
    ::WaitForSingleObject(process.Process, INFINITE);
    DWORD status = kAbortedStatus;
    ::GetExitCodeProcess(process.Process, &status);
    ::CloseHandle(process.Process);
    process.Process = nullptr;
    // An exit status beyond a byte is an exception's code: the process crashed. (Under Wine one
    // that was killed ends with 0, but without the end of its response.)
    if (records.InRecord() || !records.StdoutEnded() || status > 0xff) return TOutcome::Closed;
    connection.Ended(status);
    return TOutcome::Ended;
  }

  TPipeCalls calls_;
  const std::function<bool(std::string_view name)>& keep_;
  TShutdown shutdown_;
  char buffer_[kBlock];
};

}  // namespace

TPipeStart PipeStart() {
  if (std::getenv(kRequestMarker) != nullptr) return TPipeStart::Request;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  // Under Wine a child started with INVALID_HANDLE_VALUE as its standard output sees NULL.
  if (NoHandle(input) || !NoHandle(::GetStdHandle(STD_OUTPUT_HANDLE))) return TPipeStart::None;
  return ::GetFileType(input) == FILE_TYPE_PIPE ? TPipeStart::Server : TPipeStart::None;
}

int ServePipe(const std::function<bool(std::string_view name)>& keep) {
  const HANDLE pipe = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE shutdown_event = ShutdownEvent();
  // The request processes inherit nothing of the web server's.
  ::SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
  if (shutdown_event != nullptr) ::SetHandleInformation(shutdown_event, HANDLE_FLAG_INHERIT, 0);
  ::SetEnvironmentVariableA(kRequestMarker, "1");
  return std::make_unique<TPipeServer>(pipe, keep)->Run(shutdown_event);
}

namespace {

// Reads `size` bytes of the hand-over; false when the server closed it first.
bool ReadHandOver(HANDLE input, char* buffer, size_t size) {
  while (size > 0) {
    DWORD got = 0;
    if (!::ReadFile(input, buffer, static_cast<DWORD>(size), &got, nullptr) || got == 0)
      return false;
    buffer += got;
    size -= got;
  }
  return true;
}

}  // namespace

int RunPipeRequest(const RequestHandler& handler) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  char size[kHandOverSizeLength];
  if (!ReadHandOver(input, size, sizeof size)) return 0;  // the server wanted no request after all
  std::string body(HandOverBodySize(size), '\0');
  TRequest request;
  uint32_t number = 0;
  if (!ReadHandOver(input, body.data(), body.size()) || !DecodeHandOver(body, request, number))
    return kAbortedStatus;
  // The server holds the hand-over open while the request runs: its close means the server is
  // gone, and the request goes with it.
  std::thread([input] {
    char more = 0;
    DWORD got = 0;
    while (::ReadFile(input, &more, 1, &got, nullptr) && got > 0) {
    }
    ::ExitProcess(kAbortedStatus);
  }).detach();
  return static_cast<int>(RunRequest(handler, request, reinterpret_cast<std::intptr_t>(output)));
}

}  // namespace Fcgi
