/*
 * Encodes FastCGI records and reads them back piecemeal. The encoders share one header writer and
 * append their content behind it, cut where needed to what a 16-bit length can state. The two
 * readers are state machines: their fields carry a half-read header, length or text from one Feed
 * to the next, so input may be cut anywhere. Content from the record reader can be fed to the
 * name-value reader, whose Finish belongs after the last piece.
 */
#include "host/FcgiRecord.h"

#include <algorithm>

namespace Fcgi {

// Needs kHeaderLength bytes of room at `out`. Numbers go high byte first: a content length of 1000
// (0x03e8) becomes 3, 232. Only the padding's length is written; the padding itself is the
// caller's to send.
void EncodeHeader(char* out, uint8_t type, uint16_t request_id, uint16_t content_length,
                  uint8_t padding_length) {
  out[0] = static_cast<char>(kVersion);
  out[1] = static_cast<char>(type);
  out[2] = static_cast<char>(request_id >> 8);
  out[3] = static_cast<char>(request_id & 0xff);
  out[4] = static_cast<char>(content_length >> 8);
  out[5] = static_cast<char>(content_length & 0xff);
  out[6] = static_cast<char>(padding_length);
  out[7] = 0;
}

std::string EncodeHeader(uint8_t type, uint16_t request_id, uint16_t content_length,
                         uint8_t padding_length) {
  std::string out(kHeaderLength, '\0');
  EncodeHeader(out.data(), type, request_id, content_length, padding_length);
  return out;
}

namespace {

// The first byte's top bit tells the two forms apart, so 127 is the last one-byte length; 300
// becomes 0x80 0x00 0x01 0x2c.
void AppendLength(std::string& out, size_t length) {
  if (length < 0x80) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(((length >> 24) & 0x7f) | 0x80);
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
}

}  // namespace

void AppendNameValue(std::string& out, std::string_view name, std::string_view value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out += name;
  out += value;
}

std::string EncodeStream(uint8_t type, uint16_t request_id, std::string_view data) {
  std::string out;
  // 70000 bytes make records of 65535 and 4465, and 70000 / 65535 + 1 gives their 2 headers. An
  // exact multiple reserves one header too many.
  out.reserve(data.size() + (data.size() / kMaxContentLength + 1) * kHeaderLength);
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxContentLength);
    out += EncodeHeader(type, request_id, static_cast<uint16_t>(n));
    out += data.substr(0, n);
    data.remove_prefix(n);
  }
  return out;
}

// The appends must add up to the 8 bytes the header announces: four of status, one of protocol
// status, three zeros. Any other sum would shift every record after it.
std::string EncodeEndRequest(uint16_t request_id, uint32_t app_status, uint8_t protocol_status) {
  std::string out = EncodeHeader(kEndRequest, request_id, 8);
  out += static_cast<char>(app_status >> 24);
  out += static_cast<char>((app_status >> 16) & 0xff);
  out += static_cast<char>((app_status >> 8) & 0xff);
  out += static_cast<char>(app_status & 0xff);
  out += static_cast<char>(protocol_status);
  out.append(3, '\0');
  return out;
}

std::string EncodeUnknownType(uint8_t type) {
  std::string out = EncodeHeader(kUnknownType, 0, 8);
  out += static_cast<char>(type);
  out.append(7, '\0');
  return out;
}

void NoteAskedValue(std::vector<std::string>& asked, std::string_view name) {
  static constexpr std::string_view kKnown[] = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS",
                                                "FCGI_MPXS_CONNS"};
  if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) return;
  if (std::find(asked.begin(), asked.end(), name) == asked.end()) asked.emplace_back(name);
}

std::string EncodeGetValuesResult(std::string_view get_values_content, const ServerValues& values) {
  std::vector<std::string> asked;
  TParamsReader reader;
  // Keep stays unset, so no pair is stored and neither bound can raise; the names come through
  // OnName alone.
  reader.OnName = [&](std::string_view name) { NoteAskedValue(asked, name); };
  reader.Feed(get_values_content);
  reader.Finish();
  return EncodeGetValuesResult(asked, values);
}

// `asked` must hold each name once at most, as NoteAskedValue sees to. The longest content is then
// 42 bytes of names, 21 of values and 6 of lengths, 69 in all, so the cast below loses nothing.
std::string EncodeGetValuesResult(const std::vector<std::string>& asked,
                                  const ServerValues& values) {
  std::string content;
  for (const std::string& name : asked) {
    if (name == "FCGI_MAX_CONNS")
      AppendNameValue(content, name, std::to_string(values.MaxConns));
    else if (name == "FCGI_MAX_REQS")
      AppendNameValue(content, name, std::to_string(values.MaxReqs));
    else if (name == "FCGI_MPXS_CONNS")
      AppendNameValue(content, name, values.MpxsConns ? "1" : "0");
  }
  // Three short names and their values always fit one record.
  return EncodeHeader(kGetValuesResult, 0, static_cast<uint16_t>(content.size())) + content;
}

void TRecordReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // A header is due only once the last record's content and padding are used up and its end is
    // told.
    if (content_left_ == 0 && padding_left_ == 0 && !in_content_) {
      const size_t n = std::min(bytes.size(), kHeaderLength - header_fill_);
      std::copy_n(bytes.data(), n, header_ + header_fill_);
      header_fill_ += n;
      bytes.remove_prefix(n);
      if (header_fill_ < kHeaderLength) return;
      header_fill_ = 0;
      // Where char is signed, a byte of 0xff would otherwise widen to -1 and spoil the numbers put
      // together below.
      const auto byte = [this](size_t i) { return static_cast<unsigned char>(header_[i]); };
      if (byte(0) != kVersion)
        throw EFcgiProtocolError("FastCGI record of version " + std::to_string(byte(0)));
      RecordHeader header;
      header.Type = byte(1);
      header.RequestId = static_cast<uint16_t>(byte(2) << 8 | byte(3));
      header.ContentLength = static_cast<uint16_t>(byte(4) << 8 | byte(5));
      header.PaddingLength = byte(6);
      content_left_ = header.ContentLength;
      padding_left_ = header.PaddingLength;
      // Set for empty content too, so that such a record gets its OnEnd in the same pass as its
      // OnBegin.
      in_content_ = true;
      if (OnBegin) OnBegin(header);
    }
    if (in_content_ && content_left_ > 0) {
      const size_t n = std::min(bytes.size(), content_left_);
      content_left_ -= n;
      const std::string_view piece = bytes.substr(0, n);
      bytes.remove_prefix(n);
      if (OnContent) OnContent(piece);
    }
    if (in_content_ && content_left_ == 0) {
      in_content_ = false;
      if (OnEnd) OnEnd();
    }
    // If content is still due, `bytes` is empty by now, so content is never skipped as padding.
    const size_t skip = std::min(bytes.size(), padding_left_);
    padding_left_ -= skip;
    bytes.remove_prefix(skip);
  }
}

void TParamsReader::StartPair() {
  name_.clear();
  value_.clear();
  keep_ = false;
}

void TParamsReader::EndPair() {
  // Comes after the value has been read past; a name over kMaxNameLength arrives as its first 128
  // bytes.
  if (OnName) OnName(name_);
  if (keep_) {
    auto [it, inserted] = pairs_.try_emplace(name_);
    // A repeated name gives back its old size before the new one is counted: A=12345 replaced by
    // A=123456789 takes off 6 and adds 10.
    if (!inserted) kept_ -= it->first.size() + it->second.size();
    it->second = std::move(value_);
    kept_ += it->first.size() + it->second.size();
  }
  StartPair();
  state_ = TState::NameLength;
}

void TParamsReader::Feed(std::string_view bytes) {
  // Name and Value also run without input, since an empty name or value needs no byte to be
  // complete. Otherwise a stream ending in an empty value would leave its pair open and Finish
  // would raise.
  while (!bytes.empty() || state_ == TState::Name || state_ == TState::Value) {
    switch (state_) {
      case TState::NameLength:
      case TState::ValueLength: {
        if (bytes.empty()) return;
        length_bytes_[length_fill_++] = static_cast<unsigned char>(bytes[0]);
        bytes.remove_prefix(1);
        if (length_fill_ == 1 && (length_bytes_[0] & 0x80) == 0) {
          // one-byte length
        } else if (length_fill_ < 4) {
          break;
        }
        uint32_t length = length_bytes_[0];
        if (length_fill_ == 4)
          length = (static_cast<uint32_t>(length_bytes_[0] & 0x7f) << 24) |
                   (static_cast<uint32_t>(length_bytes_[1]) << 16) |
                   (static_cast<uint32_t>(length_bytes_[2]) << 8) | length_bytes_[3];
        length_fill_ = 0;
        if (state_ == TState::NameLength) {
          StartPair();
          name_length_ = length;
          state_ = TState::ValueLength;
        } else {
          value_length_ = length;
          left_ = name_length_;
          state_ = TState::Name;
        }
        break;
      }
      case TState::Name: {
        const size_t n = std::min<size_t>(bytes.size(), left_);
        if (name_.size() < kMaxNameLength)
          name_.append(bytes.substr(0, std::min(n, kMaxNameLength - name_.size())));
        bytes.remove_prefix(n);
        left_ -= static_cast<uint32_t>(n);
        if (left_ > 0) return;
        // Keep is not asked about a name that was cut, whose first 128 bytes might match one it
        // accepts.
        keep_ = name_length_ <= kMaxNameLength && Keep && Keep(name_);
        if (keep_) {
          if (value_length_ > MaxValue)
            throw EFcgiProtocolError("FastCGI parameter " + name_ + " of " +
                                     std::to_string(value_length_) + " bytes");
          const auto old = pairs_.find(name_);
          // A pair about to be replaced is still in kept_, so its size comes off first. The
          // announced length is judged before any of the value is stored: at the default bound,
          // 65000 kept plus a new name of 10 and a value of 600 make 65610, over 65536.
          const size_t replaced = old == pairs_.end() ? 0 : old->first.size() + old->second.size();
          if (kept_ - replaced + name_.size() + value_length_ > MaxKept)
            throw EFcgiProtocolError("FastCGI parameters over " + std::to_string(MaxKept) +
                                     " bytes");
          value_.reserve(value_length_);
        }
        left_ = value_length_;
        state_ = TState::Value;
        break;
      }
      case TState::Value: {
        const size_t n = std::min<size_t>(bytes.size(), left_);
        if (keep_) value_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left_ -= static_cast<uint32_t>(n);
        if (left_ > 0) return;
        EndPair();
        break;
      }
    }
  }
}

void TParamsReader::Finish() const {
  if (state_ != TState::NameLength || length_fill_ != 0)
    throw EFcgiProtocolError("FastCGI parameters end inside a pair");
}

BeginRequest DecodeBeginRequest(std::string_view body) {
  if (body.size() != 8)
    throw EFcgiProtocolError("FastCGI begin-request body of " + std::to_string(body.size()) +
                             " bytes");
  BeginRequest begin;
  // High byte first; the five bytes after the flags are ignored.
  begin.Role = static_cast<uint16_t>(static_cast<unsigned char>(body[0]) << 8 |
                                     static_cast<unsigned char>(body[1]));
  begin.Flags = static_cast<uint8_t>(body[2]);
  return begin;
}

}  // namespace Fcgi
