/*
 * Flattens a request into one message and reads it back. All numbers take four bytes, and each
 * text follows its own length. The Take helpers cut what they read off the front of the view, so
 * DecodeHandOver must read the fields in the order EncodeHandOver writes them.
 */
#include "host/FcgiHandOver.h"

#include <cstring>
#include <utility>

namespace Fcgi {

namespace {

void PutNumber(std::string& out, uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

bool TakeNumber(std::string_view& in, uint32_t& value) {
  if (in.size() < 4) return false;
  // Copied rather than cast, since texts of varying length leave the numbers at unaligned
  // addresses.
  std::memcpy(&value, in.data(), 4);
  in.remove_prefix(4);
  return true;
}

bool TakeText(std::string_view& in, std::string& text) {
  uint32_t size = 0;
  // The length is held against what is left before it is used, so one that runs past the end gives
  // false.
  if (!TakeNumber(in, size) || in.size() < size) return false;
  text.assign(in.data(), size);
  in.remove_prefix(size);
  return true;
}

}  // namespace

std::string EncodeHandOver(const TRequest& request, uint32_t number) {
  std::string out;
  PutNumber(out, 0);  // the size, filled in below
  PutNumber(out, number);
  PutNumber(out, request.Id);
  PutNumber(out, request.KeepConn ? 1 : 0);
  PutNumber(out, static_cast<uint32_t>(request.Params.size()));
  for (const auto& [name, value] : request.Params) {
    PutNumber(out, static_cast<uint32_t>(name.size()));
    out += name;
    PutNumber(out, static_cast<uint32_t>(value.size()));
    out += value;
  }
  // The size leaves itself out: a request without parameters makes 20 bytes and says 16.
  const uint32_t size = static_cast<uint32_t>(out.size() - kHandOverSizeLength);
  std::memcpy(out.data(), &size, kHandOverSizeLength);
  return out;
}

uint32_t HandOverBodySize(const char* size_bytes) {
  uint32_t size = 0;
  std::memcpy(&size, size_bytes, kHandOverSizeLength);
  return size;
}

// When this returns false, `request` and `number` may already be partly filled.
bool DecodeHandOver(std::string_view in, TRequest& request, uint32_t& number) {
  uint32_t id = 0;
  uint32_t keep = 0;
  uint32_t count = 0;
  if (!TakeNumber(in, number) || !TakeNumber(in, id) || !TakeNumber(in, keep) ||
      !TakeNumber(in, count))
    return false;
  request.Id = static_cast<uint16_t>(id);
  request.KeepConn = keep != 0;
  request.Params.clear();
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    std::string value;
    if (!TakeText(in, name) || !TakeText(in, value)) return false;
    request.Params.emplace(std::move(name), std::move(value));
  }
  return in.empty();
}

}  // namespace Fcgi
