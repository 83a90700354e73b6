// Healing a broken download. When the origin connection of a file breaks after the file's header
// block went out (closed or reset before the announced length, or silent for the time-out), the
// client cannot be given a page any more, and a short file costs it the whole download. The
// relay knows how many bytes it relayed, so it asks for the rest, on a new connection, and lets
// the answer continue the stream only when it is provably the same file from the very byte
// where it broke: the relay never joins bytes of two versions of a file.
#include <chrono>
#include <string>
#include <thread>

#include "http/IdHTTPFraming.h"
#include "relay/Failure.h"
#include "relay/Resume.h"
#include "relay/Transfer.h"
#include "relay/UserInfo.h"
#include "rtl/SysUtils.h"
#include "support/IdException.h"

namespace {

// An answer to a resumed request that does not continue the file.
DECLARE_EXCEPTION_CLASS(ENotAContinuation, EIdException);

// Attempts in a row after a break. Attempt K (from 1) waits 1, 2, then 4 seconds before it
// starts, never longer than the time-out; an attempt that brought new bytes starts the count
// again, so only an origin that keeps failing without progress runs out of attempts.
class TAttempts {
 public:
  explicit TAttempts(const TMyTransfer& transfer)
      : transfer_(transfer),
        limit_(transfer.settings.Retries),
        timeout_ms_(transfer.settings.TimeoutMs) {}
  // Waits for and starts the next attempt; false when none is left, or when the request's time
  // (TARNWICK_MAX_TIME) would run out before it starts.
  bool Next() {
    if (count_ >= limit_ || !transfer_.time_left_for(WaitMs())) return false;
    const int32_t wait_ms = WaitMs();
    ++count_;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return true;
  }
  void Progressed() { count_ = 0; }
  int Current() const { return count_; }

 private:
  int32_t WaitMs() const { return std::min(1000 << std::min(count_, 2), timeout_ms_); }

  const TMyTransfer& transfer_;
  int32_t limit_;
  int32_t timeout_ms_;
  int count_ = 0;
};

// What a file's first answer promised, and what every continuation must match.
struct HttpPiece {
  int64_t start = 0;          // first byte of the answer, counted from the start of the file
  int64_t end = 0;            // its last byte
  int64_t total = 0;          // the file's length
  std::string etag;           // the strong entity tag, if the answer had one
  std::string last_modified;  // otherwise the modification date as the origin wrote it
  std::string Validator() const { return etag.empty() ? last_modified : etag; }
};

// The piece a 2xx answer framed by a length carries, or none when it cannot be resumed: no
// length, no total, or nothing that tells one version of the file from another.
std::optional<HttpPiece> PieceOf(const TIdHTTP& http) {
  const TIdHeaderInfo& response = http.Response();
  if (BodyFraming(response) != bfLength || response.ContentLength == 0) return std::nullopt;
  HttpPiece piece;
  if (http.ResponseCode() == 200) {
    piece.end = response.ContentLength - 1;
    piece.total = response.ContentLength;
  } else if (http.ResponseCode() == 206 && response.HasContentRange &&
             response.ContentRangeInstanceLength > 0) {
    piece.start = response.ContentRangeStart;
    piece.end = response.ContentRangeEnd;
    piece.total = response.ContentRangeInstanceLength;
  } else {
    return std::nullopt;
  }
  const std::string etag = Trim(response.ExtraHeaders().HeaderValue("ETag"));
  // A weak tag names a version only roughly: bytes of two such versions must not be joined.
  if (!etag.empty() && etag.rfind("W/", 0) != 0) piece.etag = etag;
  if (piece.etag.empty()) piece.last_modified = Trim(response.LastModifiedText);
  if (piece.Validator().empty()) return std::nullopt;
  return piece;
}

// True when the answer to "Range: bytes=position-" is exactly the rest of the same file.
bool Continues(const TIdHTTP& http, const HttpPiece& piece, int64_t position) {
  const TIdHeaderInfo& response = http.Response();
  if (http.ResponseCode() != 206 || !response.HasContentRange) return false;
  if (response.ContentRangeStart != position || response.ContentRangeEnd != piece.end ||
      response.ContentRangeInstanceLength != piece.total)
    return false;
  if (BodyFraming(response) != bfLength || response.ContentLength != piece.end - position + 1)
    return false;
  // The same version: the validator the request named comes back unchanged.
  if (!piece.etag.empty()) return Trim(response.ExtraHeaders().HeaderValue("ETag")) == piece.etag;
  return Trim(response.LastModifiedText) == piece.last_modified;
}

// FTP replies that end a transfer for reasons of the connection, not of the file.
bool IsTransientReply(int32_t code) {
  return code == 421 || code == 425 || code == 426 || code == 451;
}

// Reports a resumption that brought bytes: the first byte of the continued stream and the
// attempt that did it.
void LogResumed(TRelayResponse& response, const std::string& address, int64_t position,
                int attempt) {
  const std::string line = "tarnwick: " + AddressForLog(address) + ": resumed at byte " +
                           std::to_string(position) + " (attempt " + std::to_string(attempt) +
                           ")\n";
  // A lost log line must not cost the client its file: the channel drops it.
  response.Channel().Log(line);
}

// Sends what is staged and returns the position in the file reached, counted from `start`, the
// file's first byte of this body; none when the output failed (`failure` then says why).
std::optional<int64_t> FlushPosition(TRelayResponse& response, int64_t start, int64_t body_base,
                                     std::exception_ptr& failure) {
  // Bytes staged before the break are the file's: they go out before the count is taken.
  try {
    response.Flush();
  } catch (...) {
    failure = std::current_exception();
    return std::nullopt;
  }
  return start + (response.FileBytesWritten() - body_base);
}

}  // namespace

bool resume_http(TMyTransfer& transfer, const std::string& address, int64_t body_base,
                 std::exception_ptr& failure) {
  TRelayResponse& response = transfer.response;
  const Settings::TRelaySettings& settings = transfer.settings;
  if (settings.Retries <= 0 || !response.FileStarted() || response.OutputFailed() ||
      !IsBreak(failure))
    return false;
  TIdHTTP& http = *transfer.IdHTTP1;
  const std::optional<HttpPiece> piece = PieceOf(http);
  if (!piece) return false;
  TAttempts attempts(transfer);
  for (;;) {
    const std::optional<int64_t> flushed =
        FlushPosition(response, piece->start, body_base, failure);
    if (!flushed) return false;
    const int64_t position = *flushed;
    if (position > piece->end) return true;
    // Without an attempt (none left, or no time for one) the failure stays the step's.
    if (!attempts.Next()) return false;
    transfer.set_step("resume");
    const int attempt = attempts.Current();
    ++response.Outcome.ResumeAttempts;
    const int64_t before = response.FileBytesWritten();
    bool logged = false;
    // The answer's first byte goes out only after its header block showed it to be the rest of
    // the same file; any other answer stops the read at once.
    response.HoldFileHead([&]() -> std::optional<std::string> {
      if (!Continues(http, *piece, position))
        throw ENotAContinuation("answer to the resumed request does not continue the file: " +
                                http.ResponseText());
      LogResumed(response, address, position, attempt);
      logged = true;
      return std::string();
    });
    // Whole to the end, or up to the last byte the client asked for.
    std::string range = "bytes=" + std::to_string(position) + "-";
    if (piece->end != piece->total - 1) range += std::to_string(piece->end);
    const int64_t responses_before = http.ResponsesRead();
    std::exception_ptr broke;
    try {
      const TRangeScope rest(http, range, piece->Validator());
      transfer.receive_body([&] { http.Get(SplitUserInfo(address).address, response.Staged()); });
      // A short answer may still be staged; its check runs as it goes out.
      response.Flush();
    } catch (...) {
      broke = std::current_exception();
    }
    response.HoldFileHead(nullptr);
    if (response.OutputFailed()) {
      failure = broke;
      return false;
    }
    const bool answered = http.ResponsesRead() != responses_before;
    if (answered && !Continues(http, *piece, position)) {
      // 200, 416, another range or version, an error: the file cannot be continued from here,
      // and nothing of that answer may follow what went out.
      response.Staged().SetPosition(0);
      failure = broke && !IsBreak(broke)
                    ? broke
                    : std::make_exception_ptr(ENotAContinuation(
                          "answer to the resumed request does not continue the file: " +
                          http.ResponseText()));
      return false;
    }
    // An answer that continued the file but broke before its first byte went out.
    if (answered && !logged) LogResumed(response, address, position, attempt);
    if (!broke) {
      if (piece->start + (response.FileBytesWritten() - body_base) > piece->end) return true;
      // Framed by its length, the answer cannot end early without a failure: stay safe anyway.
      continue;
    }
    if (!IsBreak(broke)) {
      failure = broke;
      return false;
    }
    failure = broke;
    if (response.FileBytesWritten() > before || response.Staged().Position() > 0)
      attempts.Progressed();
  }
}

bool resume_ftp(TMyTransfer& transfer, const std::string& address, const std::string& path,
                int64_t size, int64_t first, int64_t body_base, std::exception_ptr& failure) {
  TRelayResponse& response = transfer.response;
  const Settings::TRelaySettings& settings = transfer.settings;
  if (settings.Retries <= 0 || !response.FileStarted() || response.OutputFailed() || size <= 0)
    return false;
  // Where the control connection stands, which decides what a failure on it means.
  enum class TControl {
    kInStep,          // no reply is on its way: it can carry the next command (or it is gone)
    kReplyOwed,       // a transfer broke off: its final reply is still on its way
    kRestarting,      // SIZE and REST on the connection the transfer broke on
    kRestartingAnew,  // the same after logging in anew within this attempt
    kReceiving,       // the restarted transfer under way
  };
  TControl control = TControl::kInStep;
  // A refusal of the file (550, ...) is final; only failures of the connection are healed.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const EIdProtocolReplyError& e) {
      if (!IsTransientReply(e.ReplyCode)) return false;
    } catch (...) {
      if (!IsBreak(failure)) return false;
      control = TControl::kReplyOwed;
    }
  }
  TIdFTP& ftp = *transfer.IdFTP1;
  TAttempts attempts(transfer);
  for (;;) {
    const std::optional<int64_t> flushed = FlushPosition(response, first, body_base, failure);
    if (!flushed) return false;
    const int64_t position = *flushed;
    if (position >= size) return true;
    if (!failure)
      failure = std::make_exception_ptr(EIdConnClosedGracefully("data connection closed at byte " +
                                                                std::to_string(position) + " of " +
                                                                std::to_string(size)));
    // Without an attempt (none left, or no time for one) the failure stays the step's.
    if (!attempts.Next()) return false;
    transfer.set_step("resume");
    const int attempt = attempts.Current();
    ++response.Outcome.ResumeAttempts;
    const int64_t before = response.FileBytesWritten();
    std::exception_ptr broke;
    try {
      // A data connection that broke leaves the transfer's final reply on its way: it is read,
      // so that the control connection is in step again. A server that does not give it within
      // the time-out is logged in to anew.
      if (control == TControl::kReplyOwed && ftp.IsConnected()) {
        try {
          ftp.ReadReply({});
        } catch (...) {
          ftp.DropConnection();
        }
      }
      control = TControl::kRestarting;
      for (;;) {
        try {
          // A login anew that fails ends the attempt as well: trying it again at once would only
          // loop against a server that refuses or drops every connection.
          if (!ftp.IsConnected()) {
            control = TControl::kRestartingAnew;
            ftp.ConnectAndLogin(true);
          }
          // The same file: its size has not changed since the transfer started.
          const int64_t now = ftp.QueryFileSize(path);
          if (now != size)
            throw ENotAContinuation("size is now " + std::to_string(now) + ", was " +
                                    std::to_string(size));
          if (!ftp.RequestRestart(position))
            throw ENotAContinuation("restart at " + std::to_string(position) +
                                    " refused: " + ftp.LastReplyLine());
          break;
        } catch (...) {
          // A control connection that went with the data connection shows only when it is used
          // again: logging in anew is part of this attempt, not a reason for the next one.
          if (control == TControl::kRestartingAnew || !IsBreak(std::current_exception())) throw;
          ftp.DropConnection();
        }
      }
      // The resumption is logged with its first byte that goes out.
      response.HoldFileHead([&]() -> std::optional<std::string> {
        LogResumed(response, address, position, attempt);
        return std::string();
      });
      control = TControl::kReceiving;
      transfer.receive_body([&] { ftp.Retrieve(path, response.Staged()); });
      control = TControl::kInStep;
      response.Flush();
    } catch (const EIdProtocolReplyError& e) {
      broke = std::current_exception();
      // The reply was read: the control connection can carry the next attempt.
      control = TControl::kInStep;
      if (!IsTransientReply(e.ReplyCode)) {
        response.HoldFileHead(nullptr);
        failure = broke;
        return false;
      }
    } catch (...) {
      broke = std::current_exception();
      if (!IsBreak(broke)) {
        response.HoldFileHead(nullptr);
        failure = broke;
        return false;
      }
      // A connection that broke before the transfer started is the control connection: the next
      // attempt logs in anew. One that broke during it owes the transfer's final reply.
      if (control == TControl::kRestarting || control == TControl::kRestartingAnew) {
        ftp.DropConnection();
        control = TControl::kInStep;
      } else if (control == TControl::kReceiving) {
        control = TControl::kReplyOwed;
      }
    }
    response.HoldFileHead(nullptr);
    if (response.OutputFailed()) {
      failure = broke;
      return false;
    }
    // A byte of the restarted transfer went out only after its log line; bytes of it that
    // arrived before the break and wait for the next step are logged now.
    const bool relayed = response.FileBytesWritten() > before;
    if (!relayed && response.Staged().Position() > 0)
      LogResumed(response, address, position, attempt);
    failure = broke;
    if (relayed || response.Staged().Position() > 0) attempts.Progressed();
  }
}
