#include "transport/IdBuffer.h"

#include <algorithm>
#include <cstring>

#include "support/IdException.h"
#include "support/IdResourceStrings.h"

namespace {
// A block up to this size is kept when the buffer empties, so a queue that fills and drains
// in turn does not allocate for every receive.
constexpr int64_t kKeptCapacity = 64 * 1024;
}  // namespace

void TIdBuffer::Reserve(int64_t size) {
  if (start_ + size <= capacity_) return;
  if (size <= capacity_ && start_ > 0) {
    std::memmove(data_.get(), data_.get() + start_, static_cast<size_t>(size_));
    start_ = 0;
    return;
  }
  int64_t capacity = std::max<int64_t>(size, capacity_ + capacity_ / 2);
  auto block = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity));
  if (size_ > 0) std::memcpy(block.get(), data_.get() + start_, static_cast<size_t>(size_));
  data_ = std::move(block);
  capacity_ = capacity;
  start_ = 0;
}

int64_t TIdBuffer::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, Memory() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TIdBuffer::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end = position_ + count;
  if (end > size_) {
    Reserve(end);
    size_ = end;
  }
  std::memcpy(Memory() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

void TIdBuffer::SetSize(int64_t size) {
  if (size < 0) size = 0;
  if (size > size_) Reserve(size);
  size_ = size;
  if (position_ > size_) position_ = size_;
}

void TIdBuffer::SetPosition(int64_t position) {
  position_ = std::clamp<int64_t>(position, 0, size_);
}

void TIdBuffer::Append(const void* buffer, int64_t count) {
  if (count <= 0) return;
  Reserve(size_ + count);
  std::memcpy(Memory() + size_, buffer, static_cast<size_t>(count));
  size_ += count;
}

void TIdBuffer::RemoveLeading(int64_t count) {
  if (count <= 0) return;
  if (count > size_)
    throw EIdNotEnoughDataInBuffer(std::string(IdResourceStrings::RSNotEnoughDataInBuffer));
  if (count == size_) {
    Clear();
    return;
  }
  start_ += count;
  size_ -= count;
  position_ = std::max<int64_t>(0, position_ - count);
  // Move the live bytes down once the dead prefix outgrows them: each byte moves at most about
  // as often as it was consumed past, so draining stays linear.
  if (start_ > size_) {
    std::memmove(data_.get(), data_.get() + start_, static_cast<size_t>(size_));
    start_ = 0;
  }
}

void TIdBuffer::Clear() {
  size_ = 0;
  start_ = 0;
  position_ = 0;
  if (capacity_ > kKeptCapacity) {
    data_.reset();
    capacity_ = 0;
  }
}
