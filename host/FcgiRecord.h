#pragma once
// The FastCGI wire format (version 1): record headers, the bodies the server sends, and
// incremental readers for what a web server sends. The readers take bytes as they arrive, in
// pieces of any size, and keep no more than a few bytes of their own plus the parameters the
// caller chooses to keep, so a connection's memory is bounded whatever its input.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/IdException.h"

// Input that breaks the protocol (a wrong version, a length that runs past its record, a
// request body of the wrong size, a kept parameter over its bound): it ends its connection.
DECLARE_EXCEPTION_CLASS(EFcgiProtocolError, EIdException);

namespace Fcgi {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderLength = 8;
inline constexpr size_t kMaxContentLength = 65535;

enum RecordType : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

enum Role : uint16_t { kResponder = 1, kAuthorizer = 2, kFilter = 3 };
inline constexpr uint8_t kKeepConn = 1;  // begin-request flag

enum ProtocolStatus : uint8_t {
  kRequestComplete = 0,
  kCantMpxConn = 1,
  kOverloaded = 2,
  kUnknownRole = 3,
};

struct RecordHeader {
  uint8_t Type = 0;
  uint16_t RequestId = 0;
  uint16_t ContentLength = 0;
  uint8_t PaddingLength = 0;
};

// The eight header bytes of a record.
std::string EncodeHeader(uint8_t type, uint16_t request_id, uint16_t content_length,
                         uint8_t padding_length = 0);
void EncodeHeader(char* out, uint8_t type, uint16_t request_id, uint16_t content_length,
                  uint8_t padding_length = 0);
// One name-value pair: each length in one byte below 128, else in four with the top bit set.
void AppendNameValue(std::string& out, std::string_view name, std::string_view value);
// A stream's bytes as records of at most kMaxContentLength bytes each (none for no bytes; the
// empty record that ends a stream is EncodeHeader(type, id, 0)).
std::string EncodeStream(uint8_t type, uint16_t request_id, std::string_view data);
std::string EncodeEndRequest(uint16_t request_id, uint32_t app_status, uint8_t protocol_status);
std::string EncodeUnknownType(uint8_t type);

// The values a server announces; FCGI_GET_VALUES asks for some of them by name.
struct ServerValues {
  uint32_t MaxConns = 1;
  uint32_t MaxReqs = 1;
  bool MpxsConns = false;
};
// FCGI_GET_VALUES_RESULT for the content of a FCGI_GET_VALUES record: the asked names that are
// known, in the order asked, each once (unknown names are left out, as the protocol says).
// Raises EFcgiProtocolError when the content is not name-value pairs.
std::string EncodeGetValuesResult(std::string_view get_values_content, const ServerValues& values);
// Adds a name read from FCGI_GET_VALUES to `asked` when it is one of the values above and not
// asked yet, so the list never holds more than those three.
void NoteAskedValue(std::vector<std::string>& asked, std::string_view name);
// The answer for the names gathered with NoteAskedValue.
std::string EncodeGetValuesResult(const std::vector<std::string>& asked,
                                  const ServerValues& values);

// Splits a byte stream into records. Each record is delivered as its header, then its content
// in pieces as they arrive, then its end; padding is skipped.
class TRecordReader {
 public:
  std::function<void(const RecordHeader& header)> OnBegin;
  std::function<void(std::string_view content)> OnContent;
  std::function<void()> OnEnd;

  // Takes the next bytes of the connection. Raises EFcgiProtocolError on a version other than 1.
  void Feed(std::string_view bytes);
  // True while a record has begun and not ended (a close now would cut it short).
  bool InRecord() const { return header_fill_ > 0 || content_left_ > 0 || padding_left_ > 0; }

 private:
  char header_[kHeaderLength] = {};
  size_t header_fill_ = 0;
  size_t content_left_ = 0;
  size_t padding_left_ = 0;
  bool in_content_ = false;
};

// Reads the name-value pairs of a stream (FCGI_PARAMS across its records, or the content of one
// FCGI_GET_VALUES record). Only pairs whose name `Keep` accepts are kept, each value up to
// MaxValue bytes and all kept names and values together up to MaxKept; anything else is read
// past without being held. A name is kept in memory only up to kMaxNameLength bytes: a longer one
// can be no name the reader keeps.
class TParamsReader {
 public:
  static constexpr size_t kMaxNameLength = 128;
  size_t MaxValue = 32 * 1024;
  size_t MaxKept = 64 * 1024;
  // Which names to keep; unset keeps none.
  std::function<bool(std::string_view name)> Keep;

  // Takes the next bytes of the stream. Raises EFcgiProtocolError when a kept value or the kept
  // total would pass its bound.
  void Feed(std::string_view bytes);
  // The stream ended: raises EFcgiProtocolError when it ends inside a pair.
  void Finish() const;
  // The kept pairs; a name sent twice keeps its last value.
  const std::map<std::string, std::string>& Pairs() const { return pairs_; }
  // Every name seen, kept or not, in order (for FCGI_GET_VALUES, whose names are all wanted).
  std::function<void(std::string_view name)> OnName;

 private:
  enum class TState { NameLength, ValueLength, Name, Value };
  void StartPair();
  void EndPair();
  TState state_ = TState::NameLength;
  unsigned char length_bytes_[4] = {};
  size_t length_fill_ = 0;
  uint32_t name_length_ = 0;
  uint32_t value_length_ = 0;
  uint32_t left_ = 0;
  std::string name_;
  std::string value_;
  bool keep_ = false;
  size_t kept_ = 0;
  std::map<std::string, std::string> pairs_;
};

// The body of FCGI_BEGIN_REQUEST.
struct BeginRequest {
  uint16_t Role = 0;
  uint8_t Flags = 0;
};
// Raises EFcgiProtocolError unless the body has its eight bytes.
BeginRequest DecodeBeginRequest(std::string_view body);

}  // namespace Fcgi
