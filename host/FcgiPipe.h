#pragma once
// The FastCGI server of a Windows web server that starts the program itself: IIS's FastCGI module
// and Apache's mod_fcgid start it with a named pipe as standard input and no standard output,
// and connect to that pipe for each request (or keep the connection for the next). The server
// serves one request at a time, each in a request process of its own (the same program, started
// for it), which writes the request's records onto a pipe of the server's; the server passes
// whole records on. An abort or a host that closes the pipe ends that process, wherever it
// waits, and with it the origin connection; a crash takes that process only. The shutdown event
// the host may give ends the server once its request is done. Implemented per platform
// (FcgiPipe_win32.cpp; nothing on POSIX systems, FcgiPipe_posix.cpp).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/FcgiServer.h"

namespace Fcgi {

// How the program was started.
enum class TPipeStart {
  None,     // otherwise: a CGI program, or a server of its own (--listen)
  Server,   // by the web server, on its pipe
  Request,  // by that server, for one request
};
TPipeStart PipeStart();

// The server on the pipe until the host's shutdown event (or a pipe that fails): the exit
// status. `keep` chooses the parameters a request keeps.
int ServePipe(const std::function<bool(std::string_view name)>& keep);
// In a request process: reads the request the server hands over, runs it with `handler`, its
// records written on the server's pipe, and returns its status.
int RunPipeRequest(const RequestHandler& handler);

// Started by a Windows web server or for one of its requests: the exit status of serving; nothing
// for any other start. The settings file (TARNWICK_SETTINGS) is read as the CGI program reads it.
std::optional<int> ServeIfStartedOnPipe();

// A request process's bytes cut into whole records: what may go on to the web server's
// connection, so that an abort or a crash in the middle of a record never leaves half of one
// there.
class TWholeRecords {
 public:
  // Takes the next bytes and returns those that complete records (valid until the next call).
  std::string_view Feed(std::string_view bytes);
  // True while a record has begun and not ended.
  bool InRecord() const { return !pending_.empty(); }
  // True once the empty FCGI_STDOUT record that ends the response has gone on: a process that
  // ends before it did not finish its request, whatever its exit status says.
  bool StdoutEnded() const { return stdout_ended_; }

 private:
  std::string pending_;  // the start of a record
  std::string whole_;
  bool stdout_ended_ = false;
};

}  // namespace Fcgi
