#pragma once
// The signals of the FastCGI server's processes. The server learns that a request process ended,
// that it is to stop (SIGCHLD, SIGTERM, SIGINT), to read its settings anew (SIGHUP) or to hand
// over to the program file started anew (SIGUSR2) as bytes on a pipe that its wait watches; a request process learns that its request was aborted from the
// server's signal, which carries the request's number. Implemented per platform
// (FcgiSignals_posix.cpp).
#include <cstdint>

namespace Fcgi {

// The status a request's process ends with when its request was aborted: the CGI program's
// status for a client that went away.
inline constexpr int kAbortedStatus = 1;

// In the server, for as long as it lives: the signals it is sent, as events.
class TServerSignals {
 public:
  // Raises EIdException when the system gives no pipe.
  TServerSignals();
  ~TServerSignals();
  TServerSignals(const TServerSignals&) = delete;
  TServerSignals& operator=(const TServerSignals&) = delete;

  // What the server's wait watches: readable once a signal came.
  int WaitHandle() const { return read_; }
  // Takes the signals that came: a request process ended, the server is to stop, to read its
  // settings anew, to upgrade.
  void Take(bool& process_ended, bool& stop, bool& reload, bool& upgrade);

 private:
  int read_ = -1;
};

// In a request process, once it is started: an abort ends the process (with kAbortedStatus)
// wherever it waits, as soon as no record is half written. The server's order to stop is left
// to the server: a request under way ends by its own time-outs.
void WatchForAborts();
// The request the server numbered `number` starts; false when its abort came before it did.
bool RequestStarts(uint32_t number);
void RequestEnded();
// A record is begun, whole, or cut short by a failure of the connection (an abort that waited
// for its end then need wait no longer).
void RecordBegun();
void RecordDone();
void RecordCut();
// The response is complete, or its last bytes are on their way, and the request's last lines
// are still to be written (the access log): an abort waits until ReleaseAborts, which then ends
// the process. (A web server closes the connection as soon as it has the whole body its header
// block announced.) Nothing on Windows, which has no server.
void HoldAborts();
void ReleaseAborts();

}  // namespace Fcgi
