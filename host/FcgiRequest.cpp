#include "host/FcgiRequest.h"

#include <chrono>
#include <string>

#include "host/Environment.h"
#include "host/FcgiSignals.h"
#include "host/FcgiStatus.h"
#include "http/IdKeptConnections.h"
#include "relay/Settings.h"
#include "relay/Tarnwick.h"
#include "rtl/Exception.h"

namespace Fcgi {

bool RelayParameter(std::string_view name) {
  return name == "QUERY_STRING" || name == "REQUEST_METHOD" || name == "HTTP_RANGE" ||
         name == "HTTP_IF_RANGE" || name == "HTTP_ACCEPT_LANGUAGE" || name == "REMOTE_ADDR" ||
         name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR" || name.substr(0, 9) == "TARNWICK_";
}

TFcgiChannel::~TFcgiChannel() {
  ClosePipe(pipe_);
}

void TFcgiChannel::End(int exit_status) {
  exit_status_ = exit_status;
  HoldAborts();
}

int TFcgiChannel::SplicePipe() {
  // Room for two receive blocks, as the CGI channel gives standard output: a splice from the
  // socket then never waits for room, since each one is moved on before the next.
  if (pipe_[1] < 0) pipe_[1] = OpenPipe(pipe_, 2 * Settings::kReceiveBlockSize);
  return pipe_[1];
}

void TFcgiChannel::Spliced(int64_t count) {
  out_.SpliceStdout(pipe_[0], static_cast<size_t>(count));
}

void TFcgiChannel::Log(std::string_view line) {
  try {
    out_.Stderr(line);
  } catch (const Exception&) {
    // A lost log line must not cost the client its answer.
  }
}

namespace {

// The request's parameters over the server's settings.
Settings::EnvironmentLookup RequestLookup(const TRequest& request,
                                          const Settings::EnvironmentLookup& server) {
  return [&request, &server](const char* name) -> const char* {
    const auto it = request.Params.find(name);
    return it != request.Params.end() ? it->second.c_str() : server(name);
  };
}

}  // namespace

int RunRelayRequest(const TRequest& request, TRecordWriter& out,
                    const Settings::EnvironmentLookup& server, TServerCounters* counters,
                    std::string_view version, const std::vector<std::string>& early_lines) {
  // Whatever way the run ends, an abort held back at its end is let through.
  struct TRelease {
    ~TRelease() { ReleaseAborts(); }
  } release;
  TFcgiChannel channel(out);
  TRunHooks hooks;
  hooks.EarlyLines = early_lines;
  hooks.Completing = HoldAborts;
  // A request process serves requests in turn: the origin connections one leaves serve the next
  // ones. Never released: the process ends with them, and the kernel closes them.
  static TIdKeptConnections& kept = *new TIdKeptConnections;
  hooks.Kept = &kept;
  if (counters != nullptr) {
    hooks.StatusPage = [counters, version](std::string_view format) {
      return StatusResponse(*counters, format,
                            std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count(),
                            version);
    };
    hooks.Ended = [counters](int status, int64_t bytes, const TRelayOutcome& outcome) {
      counters->Relayed(status, bytes, outcome);
    };
  }
  return RunRelayFrom(RequestLookup(request, server), channel, hooks);
}

std::string RefusalResponse(const TRequest& request, int status, int retry_after_seconds,
                            const Settings::EnvironmentLookup& server) {
  return LoadRefusal(RequestLookup(request, server), status, retry_after_seconds);
}

}  // namespace Fcgi
