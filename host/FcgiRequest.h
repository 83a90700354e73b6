#pragma once
// One FastCGI request run as the CGI program runs: its parameters over the server's environment
// take the place of the CGI environment, FCGI_STDOUT carries what standard output would,
// FCGI_STDERR the error-log lines, and the exit status becomes the application status.
#include <string>
#include <string_view>
#include <vector>

#include "host/FcgiServer.h"
#include "relay/OutputChannel.h"
#include "relay/Settings.h"

namespace Fcgi {

// The parameters a request keeps: the CGI request variables the relay reads and its settings.
bool RelayParameter(std::string_view name);

// A request's response as FastCGI records. A file's body may take the zero-copy way: the relay
// splices it from the origin's socket into a pipe of the channel's, and the channel splices it
// on into the connection right behind a record header, so it never passes through memory.
class TFcgiChannel : public TOutputChannel {
 public:
  explicit TFcgiChannel(TRecordWriter& out) : out_(out) {}
  ~TFcgiChannel() override;

  void Write(std::string_view data) override { out_.Stdout(data); }
  int SplicePipe() override;
  void Spliced(int64_t count) override;
  void Log(std::string_view line) override;
  // The response is complete: an abort now waits for the request's last lines (see HoldAborts).
  void End(int exit_status) override;
  // The server ends a request's process as soon as its web server aborts it or goes, wherever
  // it waits: the relay need not ask.
  bool ClientGone() override { return false; }

  int ExitStatus() const { return exit_status_; }

 private:
  TRecordWriter& out_;
  int pipe_[2] = {-1, -1};
  int exit_status_ = 1;
};

struct TServerCounters;

// Runs the relay for `request` inside the request's own process; the parameters override the
// server's settings (`server`: its settings file over its environment) for this request only.
// What became of it is added to `counters` (none: nothing is counted, and there is no status
// page, which names the program's `version`). `early_lines` are logged first, as the CGI program
// logs its settings file's lines.
int RunRelayRequest(const TRequest& request, TRecordWriter& out,
                    const Settings::EnvironmentLookup& server, TServerCounters* counters,
                    std::string_view version, const std::vector<std::string>& early_lines = {});

// The response of a request the server refuses under load (ServerOptions::Refusal): the relay's
// 503 or 429 page, in the language the request's parameters choose.
std::string RefusalResponse(const TRequest& request, int status, int retry_after_seconds,
                            const Settings::EnvironmentLookup& server);

}  // namespace Fcgi
