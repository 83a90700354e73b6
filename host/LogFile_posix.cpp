#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/LogFile.h"

std::unique_ptr<TLogFile> TLogFile::Open(const std::string& path, std::string& error) {
  // O_APPEND: every write lands at the end as one piece, whoever else appends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TLogFile>(new TLogFile(fd));
}

TLogFile::~TLogFile() {
  ::close(static_cast<int>(handle_));
}

void TLogFile::Append(std::string_view line) {
  ssize_t n;
  do {
    n = ::write(static_cast<int>(handle_), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}
