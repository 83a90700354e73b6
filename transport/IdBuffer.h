#pragma once
// A growable in-memory byte stream used for a connection's input queue and receive blocks.
// Removing leading bytes only moves an offset; the live bytes are moved to the front of the
// memory block when the dead prefix outgrows them or room is needed, so consuming a queue in small
// pieces stays linear.
#include <cstdint>
#include <memory>

#include "rtl/Classes.h"

class TIdBuffer : public TStream {
 public:
  TIdBuffer() = default;
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Size() const override { return size_; }
  // Growing keeps the bytes held and leaves the new ones unspecified.
  void SetSize(int64_t size) override;
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override;

  // The live bytes, Size() of them.
  char* Memory() { return data_.get() + start_; }
  const char* Memory() const { return data_.get() + start_; }
  bool Empty() const { return size_ == 0; }

  // Appends at the end whatever the position; the position stays.
  void Append(const void* buffer, int64_t count);
  // Drops the first count bytes; EIdNotEnoughDataInBuffer when fewer are held. Removing all of
  // them empties the buffer and gives a large memory block back.
  void RemoveLeading(int64_t count);
  void Clear();

 private:
  // Room for `size` live bytes from the start of the live area.
  void Reserve(int64_t size);

  std::unique_ptr<char[]> data_;
  int64_t capacity_ = 0;
  int64_t start_ = 0;  // offset of the first live byte
  int64_t size_ = 0;
  int64_t position_ = 0;
};
