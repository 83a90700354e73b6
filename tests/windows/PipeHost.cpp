// A web server's FastCGI pipe host for the tests, as IIS's FastCGI module and mod_fcgid start a
// program: it makes a named pipe (overlapped, as mod_fcgid makes it), starts the program given
// with standard input on the pipe's server end and no standard output or error, and names the
// pipe and an inheritable shutdown event in _FCGI_X_PIPE_ and _FCGI_SHUTDOWN_EVENT_. The test
// on the Linux side (tests/support/PipeHost.cpp) drives it through its standard streams, in
// frames of a type byte, a four-byte length (little-endian) and that many bytes:
//   in:  'S' send the bytes on the connection (connecting first when none is open)
//        'X' close the connection     'T' set the shutdown event
//   out: 'D' bytes the program sent   'C' the program closed the connection
//        'A' the connection is closed as asked ('X'), with every byte before it passed on
//        'Q' the program ended (its exit code, four bytes)   'F' this host failed (a text)
// At the end of its input it sets the shutdown event and waits for the program to end.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex g_output;

void WriteOut(const char* data, DWORD size) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (size > 0) {
    DWORD put = 0;
    if (!::WriteFile(out, data, size, &put, nullptr) || put == 0) ::ExitProcess(3);
    data += put;
    size -= put;
  }
}

void Frame(char type, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(g_output);
  char header[5] = {type};
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>(size >> (8 * i));
  WriteOut(header, sizeof header);
  WriteOut(bytes.data(), size);
}

[[noreturn]] void Fail(const std::string& what) {
  Frame('F', what + " (" + std::to_string(::GetLastError()) + ")");
  ::ExitProcess(2);
}

bool ReadIn(char* buffer, DWORD size) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  while (size > 0) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer, size, &got, nullptr) || got == 0) return false;
    buffer += got;
    size -= got;
  }
  return true;
}

// One connection to the program's pipe, with a thread that passes what comes back on.
class TConnection {
 public:
  explicit TConnection(const std::wstring& name) {
    for (int tries = 0;; ++tries) {
      pipe_ = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
      if (pipe_ != INVALID_HANDLE_VALUE) break;
      // The program has not called ConnectNamedPipe (again) yet.
      if (::GetLastError() != ERROR_PIPE_BUSY || tries > 300) Fail("CreateFile of the pipe");
      ::WaitNamedPipeW(name.c_str(), 100);
    }
    reader_ = std::thread([this] { Read(); });
  }
  ~TConnection() {
    ::SetEvent(stop_);
    reader_.join();
    ::CloseHandle(pipe_);
    // A read cut off by the close ends into this object's own buffer and event.
    ::WaitForSingleObject(read_.hEvent, 1000);
    ::CloseHandle(read_.hEvent);
    ::CloseHandle(stop_);
  }
  bool Open() const { return !closed_; }
  void Send(const std::string& bytes) {
    OVERLAPPED call{};
    call.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD put = 0;
    // A program that closed the connection meanwhile is seen by the reader.
    if (::WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &call) ||
        ::GetLastError() == ERROR_IO_PENDING)
      ::GetOverlappedResult(pipe_, &call, &put, TRUE);
    ::CloseHandle(call.hEvent);
  }

 private:
  // Passes what comes on until the program closes the connection or this host does (then the
  // read is left to the close: Wine does not always end it on CancelIoEx).
  void Read() {
    for (;;) {
      ::ResetEvent(read_.hEvent);
      DWORD got = 0;
      if (!::ReadFile(pipe_, block_.data(), static_cast<DWORD>(block_.size()), nullptr, &read_) &&
          ::GetLastError() != ERROR_IO_PENDING)
        break;
      const HANDLE events[] = {read_.hEvent, stop_};
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_, &read_);
        return;
      }
      if (!::GetOverlappedResult(pipe_, &read_, &got, FALSE) || got == 0) break;
      Frame('D', block_.substr(0, got));
    }
    closed_ = true;
    if (::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) Frame('C', "");
  }

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED read_ = Overlapped();
  std::string block_ = std::string(64 * 1024, '\0');
  std::atomic<bool> closed_{false};
  std::thread reader_;

  static OVERLAPPED Overlapped() {
    OVERLAPPED call{};
    call.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return call;
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: pipe-host PROGRAM.exe\n", stderr);
    return 2;
  }
  // What this host's own streams are stays out of the program.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
    ::SetHandleInformation(::GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
  // Process ids come round again soon under Wine: the moment makes the name this run's own.
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  const std::wstring name = L"\\\\.\\pipe\\tarnwick-test-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(now.QuadPart);
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE pipe = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 64 * 1024, 64 * 1024, 0, &inherited);
  if (pipe == INVALID_HANDLE_VALUE) Fail("CreateNamedPipe");
  const HANDLE shutdown = ::CreateEventW(&inherited, TRUE, FALSE, nullptr);
  if (shutdown == nullptr) Fail("CreateEvent");
  ::SetEnvironmentVariableW(L"_FCGI_X_PIPE_", name.c_str());
  ::SetEnvironmentVariableW(L"_FCGI_SHUTDOWN_EVENT_",
                            std::to_wstring(reinterpret_cast<uintptr_t>(shutdown)).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = pipe;
  startup.hStdOutput = INVALID_HANDLE_VALUE;
  startup.hStdError = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
  // As IIS keeps its FastCGI processes: in a job that ends them all when this host ends.
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  if (!::CreateProcessW(argv[1], command.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &process))
    Fail("CreateProcess");
  if (!::AssignProcessToJobObject(job, process.hProcess)) Fail("AssignProcessToJobObject");
  ::ResumeThread(process.hThread);
  ::CloseHandle(process.hThread);
  // The pipe is the program's alone: when it ends, a connection fails instead of waiting.
  ::CloseHandle(pipe);
  std::thread watcher([&process] {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(code >> (8 * i));
    Frame('Q', bytes);
  });

  std::unique_ptr<TConnection> connection;
  for (;;) {
    char header[5];
    if (!ReadIn(header, sizeof header)) break;
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
      size |= static_cast<uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
    std::string bytes(size, '\0');
    if (size > 0 && !ReadIn(bytes.data(), size)) break;
    if (header[0] == 'S') {
      if (connection && !connection->Open()) connection.reset();
      if (!connection) connection = std::make_unique<TConnection>(name);
      connection->Send(bytes);
    } else if (header[0] == 'X') {
      connection.reset();
      Frame('A', "");
    } else if (header[0] == 'T') {
      ::SetEvent(shutdown);
    }
  }
  connection.reset();
  ::SetEvent(shutdown);
  if (::WaitForSingleObject(process.hProcess, 30 * 1000) != WAIT_OBJECT_0)
    ::TerminateProcess(process.hProcess, 9);
  // The watcher's last frame goes out before this process ends.
  watcher.join();
  return 0;
}
