#pragma once
// One FastCGI connection as the server sees it, without the socket: bytes from the web server go
// in, and out come the records the server answers with and the moments a request starts, is
// aborted and may end. Requests are taken one at a time (FCGI_MPXS_CONNS is 0): a second
// FCGI_BEGIN_REQUEST while one runs gets FCGI_CANT_MPX_CONN. A request starts once its
// parameters have ended; its body (FCGI_STDIN) is read past, since the relay takes none.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/FcgiRecord.h"

namespace Fcgi {

// A request whose parameters have all arrived.
struct TRequest {
  uint16_t Id = 0;
  bool KeepConn = false;
  std::map<std::string, std::string> Params;  // the kept ones
};

class TConnection {
 public:
  TConnection(const ServerValues& values, std::function<bool(std::string_view name)> keep);

  // The request is complete: the server runs it.
  std::function<void(const TRequest& request)> OnStart;
  // The web server aborted the running request (FCGI_ABORT_REQUEST).
  std::function<void()> OnAbort;

  // Takes the next bytes from the web server. Raises EFcgiProtocolError on input that breaks the
  // protocol: the connection is then to be closed.
  void Feed(std::string_view bytes);
  // The running request ended with `app_status`: FCGI_END_REQUEST goes into Output().
  void Ended(uint32_t app_status);
  // The server answers the running request itself, without a request process: `response` (a
  // whole CGI response) in FCGI_STDOUT, then FCGI_END_REQUEST with status 0.
  void Answer(std::string_view response);

  // Bytes to send, in order; the server takes them from the front. Nothing may be sent while a
  // request runs (its own process writes its records on the connection then).
  std::string& Output() { return output_; }
  bool Running() const { return state_ == TState::Running; }
  // True once the connection has nothing more to do than to send Output() and close: the last
  // request did not ask to keep the connection, and the web server has sent all of it. A request
  // may be answered before the end of its FCGI_STDIN arrives; closing then, with that end still
  // on its way, would reset the connection under the web server's last write, and it would fail
  // the request it had its answer for.
  bool Finished() const { return state_ == TState::Finished && !stdin_open_; }
  // True while input is incomplete: a record begun, a request whose parameters have not ended, or
  // a request answered whose FCGI_STDIN has not ended. A web server that falls silent then is
  // holding the connection half open.
  bool MidInput() const {
    return reader_.InRecord() || state_ == TState::Params ||
           (state_ == TState::Finished && stdin_open_);
  }
  // True while no request has begun or runs: the connection may be closed without losing one.
  bool Idle() const { return state_ == TState::Idle && !reader_.InRecord(); }

 private:
  enum class TState { Idle, Params, Running, Finished };
  void Begin(const RecordHeader& header);
  void Content(std::string_view content);
  void End();
  void EndRequest(uint16_t id, uint32_t app_status, uint8_t protocol_status, bool keep);

  ServerValues values_;
  std::function<bool(std::string_view name)> keep_;
  TRecordReader reader_;
  TState state_ = TState::Idle;
  RecordHeader record_;  // the record being read
  std::string begin_body_;
  std::vector<std::string> asked_;  // names of the FCGI_GET_VALUES being read
  std::unique_ptr<TParamsReader> get_values_;
  uint16_t id_ = 0;  // the request that is receiving its parameters or runs
  bool keep_conn_ = false;
  uint16_t stdin_id_ = 0;    // the last request begun, whose FCGI_STDIN is awaited
  bool stdin_open_ = false;  // the end of that FCGI_STDIN has not yet arrived
  std::unique_ptr<TParamsReader> params_;
  std::string output_;
};

}  // namespace Fcgi
