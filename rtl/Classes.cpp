#include "rtl/Classes.h"

#include <cstring>
#include <stdexcept>

#include "rtl/Exception.h"

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EInOutError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EInOutError("Stream write error");
}

void TMemoryStream::Commit(int64_t count) {
  if (count > size_) count = size_;
  if (count > static_cast<int64_t>(data_.size())) data_.resize(static_cast<size_t>(count), 0);
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min(count, size_ - position_);
  int64_t committed = static_cast<int64_t>(data_.size());
  char* out = static_cast<char*>(buffer);
  int64_t from_data = std::max<int64_t>(0, std::min(n, committed - position_));
  if (from_data > 0) std::memcpy(out, data_.data() + position_, static_cast<size_t>(from_data));
  if (n > from_data) std::memset(out + from_data, 0, static_cast<size_t>(n - from_data));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end = position_ + count;
  if (end > size_) size_ = end;
  // Only bytes up to the end of this write are committed; zeros fill any gap before it.
  if (end > static_cast<int64_t>(data_.size())) data_.resize(static_cast<size_t>(end), 0);
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) size = 0;
  size_ = size;
  if (static_cast<int64_t>(data_.size()) > size_) data_.resize(static_cast<size_t>(size_));
  if (position_ > size_) position_ = size_;
}

char* TMemoryStream::Memory() {
  Commit(size_);
  return data_.data();
}

const char* TMemoryStream::MemoryPrefix(int64_t count) {
  Commit(count);
  return data_.data();
}

void TMemoryStream::Clear() {
  data_.clear();
  data_.shrink_to_fit();
  size_ = 0;
  position_ = 0;
}

int TStringList::Add(std::string line) {
  lines_.push_back(std::move(line));
  return Count() - 1;
}

void TStringList::Insert(int index, std::string line) {
  if (index < 0 || index > Count()) throw std::out_of_range("List index out of bounds");
  lines_.insert(lines_.begin() + index, std::move(line));
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("List index out of bounds");
  lines_.erase(lines_.begin() + index);
}

void TStringList::AddStrings(const TStringList& other) {
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
}

std::string TStringList::Text() const {
  std::string text;
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TStringList::SetText(std::string_view text) {
  lines_.clear();
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines_.emplace_back(text.substr(start));
      break;
    }
    lines_.emplace_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
}

int TStringList::IndexOf(std::string_view line) const {
  for (int i = 0; i < Count(); ++i)
    if (lines_[static_cast<size_t>(i)] == line) return i;
  return -1;
}
