/*
 * Turns the bytes of one FastCGI connection into request starts and aborts, and appends the
 * protocol's answers to output_. Feed drives the record reader, whose callbacks note a record's
 * header, gather its content and act once it is whole. A request takes state_ from Idle through
 * Params to Running, and EndRequest leads back to Idle or on to Finished.
 */
#include "host/FcgiConnection.h"

namespace Fcgi {

TConnection::TConnection(const ServerValues& values,
                         std::function<bool(std::string_view name)> keep)
    : values_(values), keep_(std::move(keep)) {
  // The callbacks capture `this`, so they stay bound to this very object: a copied or moved
  // connection would still call the old one.
  reader_.OnBegin = [this](const RecordHeader& header) { Begin(header); };
  reader_.OnContent = [this](std::string_view content) { Content(content); };
  reader_.OnEnd = [this] { End(); };
}

void TConnection::Feed(std::string_view bytes) {
  // After the last request of a connection that is not kept, only the end of its FCGI_STDIN
  // still matters: whatever else arrives is moot.
  if (state_ == TState::Finished && !stdin_open_) return;
  reader_.Feed(bytes);
}

void TConnection::Begin(const RecordHeader& header) {
  record_ = header;
  if (header.Type == kBeginRequest && header.RequestId != 0) {
    // Checked before any content is gathered, so that End decodes a body of exactly 8 bytes even
    // if it came in pieces.
    if (header.ContentLength != 8)
      throw EFcgiProtocolError("FastCGI begin-request body of " +
                               std::to_string(header.ContentLength) + " bytes");
    begin_body_.clear();
  } else if (header.Type == kGetValues && header.RequestId == 0) {
    asked_.clear();
    get_values_ = std::make_unique<TParamsReader>();
    get_values_->OnName = [this](std::string_view name) { NoteAskedValue(asked_, name); };
  }
}

void TConnection::Content(std::string_view content) {
  if (record_.Type == kBeginRequest && record_.RequestId != 0) {
    begin_body_ += content;
  } else if (record_.Type == kGetValues && get_values_) {
    get_values_->Feed(content);
  } else if (record_.Type == kParams && state_ == TState::Params && record_.RequestId == id_) {
    params_->Feed(content);
  }
  // Anything else (a request's body, records of requests not under way) is read past.
}

void TConnection::End() {
  const RecordHeader& h = record_;
  // This comes before the Finished test because the empty FCGI_STDIN record may follow the answer,
  // and Finished() stays false until it has been seen.
  if (h.Type == kStdin && h.RequestId == stdin_id_ && h.ContentLength == 0) stdin_open_ = false;
  if (state_ == TState::Finished) return;
  if (h.RequestId == 0) {
    // Management records: FCGI_GET_VALUES is the only one this server knows.
    if (h.Type == kGetValues && get_values_) {
      get_values_->Finish();
      get_values_.reset();
      output_ += EncodeGetValuesResult(asked_, values_);
    } else {
      output_ += EncodeUnknownType(h.Type);
    }
    return;
  }
  switch (h.Type) {
    case kBeginRequest: {
      const BeginRequest begin = DecodeBeginRequest(begin_body_);
      const bool keep = (begin.Flags & kKeepConn) != 0;
      // A repeat of the id under way gets no answer, since an FCGI_END_REQUEST with that id would
      // end the request that is running.
      if (state_ != TState::Idle) {
        // One request at a time: refuse this one, keep the one under way.
        if (h.RequestId != id_) output_ += EncodeEndRequest(h.RequestId, 0, kCantMpxConn);
        return;
      }
      if (begin.Role != kResponder) {
        // The refusal goes by this request's own keep flag; keep_conn_ has not been set from it
        // yet.
        EndRequest(h.RequestId, 0, kUnknownRole, keep);
        return;
      }
      id_ = h.RequestId;
      keep_conn_ = keep;
      stdin_id_ = id_;
      stdin_open_ = true;
      params_ = std::make_unique<TParamsReader>();
      params_->Keep = keep_;
      state_ = TState::Params;
      return;
    }
    case kParams:
      // An empty FCGI_PARAMS record ends the parameters. state_ is Running before OnStart is
      // called, because Answer and Ended do nothing in another state and the callback may call
      // them at once.
      if (state_ == TState::Params && h.RequestId == id_ && h.ContentLength == 0) {
        params_->Finish();
        TRequest request{id_, keep_conn_, params_->Pairs()};
        params_.reset();
        state_ = TState::Running;
        if (OnStart) OnStart(request);
      }
      return;
    case kAbortRequest:
      if (h.RequestId != id_) return;
      // OnStart has not been called for a request still in Params, so it is ended here. A running
      // one stays Running until the server calls Ended.
      if (state_ == TState::Params) {
        params_.reset();
        EndRequest(id_, 0, kRequestComplete, keep_conn_);
      } else if (state_ == TState::Running && OnAbort) {
        OnAbort();
      }
      return;
    case kStdin:
    case kData:
      return;
    case kEndRequest:
    case kStdout:
    case kStderr:
    case kGetValuesResult:
    case kUnknownType:
      // Records only an application sends: a web server has no business sending them.
      return;
    default:
      output_ += EncodeUnknownType(h.Type);
      return;
  }
}

void TConnection::Ended(uint32_t app_status) {
  if (state_ != TState::Running) return;
  EndRequest(id_, app_status, kRequestComplete, keep_conn_);
}

void TConnection::Answer(std::string_view response) {
  if (state_ != TState::Running) return;
  output_ += EncodeStream(kStdout, id_, response);
  // The empty record closes the FCGI_STDOUT stream and has to precede FCGI_END_REQUEST.
  output_ += EncodeHeader(kStdout, id_, 0);
  EndRequest(id_, 0, kRequestComplete, keep_conn_);
}

void TConnection::EndRequest(uint16_t id, uint32_t app_status, uint8_t protocol_status, bool keep) {
  output_ += EncodeEndRequest(id, app_status, protocol_status);
  state_ = keep ? TState::Idle : TState::Finished;
  id_ = 0;
}

}  // namespace Fcgi
