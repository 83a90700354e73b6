#include <windows.h>

#include "host/LogFile.h"

std::unique_ptr<TLogFile> TLogFile::Open(const std::string& path, std::string& error) {
  // FILE_APPEND_DATA alone: every write lands at the end as one piece, whoever else appends.
  const HANDLE handle = ::CreateFileA(path.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    char text[512] = {};
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, text, sizeof text, nullptr);
    // The system's words end in a line break (and often a full stop) that a log line has no room
    // for.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
      --length;
    error = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
    return nullptr;
  }
  return std::unique_ptr<TLogFile>(new TLogFile(reinterpret_cast<std::intptr_t>(handle)));
}

TLogFile::~TLogFile() {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void TLogFile::Append(std::string_view line) {
  DWORD written = 0;
  ::WriteFile(reinterpret_cast<HANDLE>(handle_), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
}
