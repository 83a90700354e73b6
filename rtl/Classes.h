#pragma once
// Streams and the string list of the run-time library.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads or writes up to count bytes at the position and advances it; returns the bytes moved.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Size() const = 0;
  virtual void SetSize(int64_t size) = 0;
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t position) = 0;

  // Raise EInOutError when fewer bytes move than asked.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  void WriteText(std::string_view text) {
    WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
};

// A growable in-memory stream. Its size is set lazily: setting a size far beyond what is written
// commits no memory; bytes never written read as zeros and are committed only when the memory
// itself is asked for.
class TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Size() const override { return size_; }
  void SetSize(int64_t size) override;
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override { position_ = position < 0 ? 0 : position; }

  // The whole memory block (commits all of Size).
  char* Memory();
  // The first `count` bytes, committing only those.
  const char* MemoryPrefix(int64_t count);
  void Clear();

 private:
  void Commit(int64_t count);

  std::vector<char> data_;  // committed bytes: never more than size_
  int64_t size_ = 0;
  int64_t position_ = 0;
};

class TStringStream : public TMemoryStream {
 public:
  std::string DataString() {
    return std::string(MemoryPrefix(Size()), static_cast<size_t>(Size()));
  }
};

// An ordered list of byte-string lines. Its text splits at CR LF, LF or a lone CR (a NUL byte ends
// the text) and is written back with CR LF after every line.
class TStringList {
 public:
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int index) const { return lines_.at(static_cast<size_t>(index)); }
  const std::string& Get(int index) const { return (*this)[index]; }
  void Put(int index, std::string line) { lines_.at(static_cast<size_t>(index)) = std::move(line); }
  int Add(std::string line);
  void Insert(int index, std::string line);
  void Delete(int index);
  void Clear() { lines_.clear(); }
  void AddStrings(const TStringList& other);
  void Assign(const TStringList& other) { lines_ = other.lines_; }
  std::string Text() const;
  void SetText(std::string_view text);
  int IndexOf(std::string_view line) const;

  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

 private:
  std::vector<std::string> lines_;
};
