/*
 * Carries one run from its settings to its log entry, with a lookup function supplying both the
 * settings and the request. RunRelayFrom holds the settings' lines back until the log file they
 * may name is open, then sends the run's output, relay or status page, through a TAccessChannel.
 * The status and byte count gathered there feed the Ended hook and the access log. A log file that
 * cannot be opened costs one log line and the run goes on.
 */
#include "host/Environment.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/AccessLog.h"
#include "host/LogFile.h"
#include "relay/Pages.h"
#include "relay/Tarnwick.h"
#include "rtl/Exception.h"

const char* EnvironmentValue(const char* name) {
  return std::getenv(name);
}

RelayRequest RequestFrom(const Settings::EnvironmentLookup& lookup) {
  // An unset variable gives nullopt and one set to nothing gives an empty string, so the two stay
  // distinct. The value is copied, so the request does not depend on the storage behind the
  // lookup's pointer.
  const auto variable = [&lookup](const char* name) -> std::optional<std::string> {
    if (const char* value = lookup(name)) return std::string(value);
    return std::nullopt;
  };
  RelayRequest request;
  request.query_string = variable("QUERY_STRING");
  request.request_method = variable("REQUEST_METHOD");
  request.range = variable("HTTP_RANGE");
  request.accept_language = variable("HTTP_ACCEPT_LANGUAGE");
  request.if_range = variable("HTTP_IF_RANGE");
  return request;
}

namespace {

// TARNWICK_STATUS=on: the server's status page, or, with no server to describe (the CGI
// program), 404. Returns the exit status.
int WriteStatusPage(const TRunHooks& hooks, const RelayRequest& request, TOutputChannel& output,
                    TRelayOutcome& outcome) {
  std::string page;
  if (hooks.StatusPage) {
    page = hooks.StatusPage(request.query_string.value_or(""));
  } else {
    output.Log("tarnwick: TARNWICK_STATUS=on: there is no resident server to describe\n");
    outcome.FailedStep = "status";
    page = Pages::StatusLine(404) + "Content-Type: text/plain; charset=utf-8\r\n" +
           std::string(Pages::kNoSniffLine) + std::string(Pages::kSandboxLine) +
           "\r\nNo status here: this is not a resident FastCGI server.\n";
  }
  // A failed write is taken as the client having left: "client gone" replaces a "status" set
  // above, and the exit status is 1.
  try {
    output.Write(page);
  } catch (const Exception&) {
    outcome.FailedStep = "client gone";
    output.End(1);
    return 1;
  }
  output.End(0);
  return 0;
}

}  // namespace

int RunRelayFrom(const Settings::EnvironmentLookup& lookup, TOutputChannel& channel,
                 const TRunHooks& hooks) {
  // The wall clock dates the log entry; the steady clock measures the duration, which a change of
  // the system's time must not bend.
  const auto came = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  // The settings name the log file, so their own lines wait until it is open.
  std::vector<std::string> settings_lines;
  for (const std::string& line : hooks.EarlyLines) settings_lines.push_back(line + "\n");
  const Settings::TRelaySettings settings = Settings::ReadSettings(
      lookup,
      [&settings_lines](const std::string& line) { settings_lines.push_back(line + "\n"); });
  std::unique_ptr<TLogFileChannel> logged;
  if (!settings.LogFile.empty()) {
    std::string error;
    if (std::unique_ptr<TLogFile> file = TLogFile::Open(settings.LogFile, error)) {
      logged = std::make_unique<TLogFileChannel>(channel, std::move(file));
    } else {
      channel.Log("tarnwick: TARNWICK_LOG_FILE=\"" + Settings::MaskedForLog(settings.LogFile) +
                  "\" cannot be opened: " + error + "\n");
    }
  }
  // The file-backed channel when the log file opened, otherwise the caller's own. `logged` must
  // therefore live as long as `output` is used.
  TOutputChannel& output = logged ? *logged : channel;
  for (const std::string& line : settings_lines) output.Log(line);
  // Opened before the run, so that a failure can still be told on the channel.
  std::unique_ptr<TLogFile> access;
  if (!settings.AccessLog.empty()) {
    std::string error;
    access = TLogFile::Open(settings.AccessLog, error);
    if (!access)
      output.Log("tarnwick: TARNWICK_ACCESS_LOG=\"" + Settings::MaskedForLog(settings.AccessLog) +
                 "\" cannot be opened: " + error + "\n");
  }
  const RelayRequest request = RequestFrom(lookup);
  // An absent method compares unequal to "HEAD", so it counts as a request that is not HEAD.
  TAccessChannel watched(output, hooks.Completing, request.request_method == "HEAD");
  TRelayOutcome outcome;
  const int status = settings.StatusPage
                         ? WriteStatusPage(hooks, request, watched, outcome)
                         : RunRelay(request, settings, watched, &outcome, hooks.Kept);
  // A status page relays nothing.
  if (hooks.Ended)
    hooks.Ended(watched.Status(), settings.StatusPage ? 0 : watched.BodyBytes(), outcome);
  if (access) {
    TAccessEntry entry;
    entry.Time = came;
    // RequestFrom does not carry the client's address, so it is looked up here; when unset, the
    // entry keeps its default.
    if (const char* client = lookup("REMOTE_ADDR")) entry.Client = client;
    entry.Method = request.request_method.value_or("");
    entry.Address = outcome.Address;
    entry.Status = watched.Status();
    entry.Bytes = watched.BodyBytes();
    // The cast drops the fraction, so 1999.9 ms is entered as 1999. Reading the settings and
    // opening the logs are part of the span.
    entry.Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    entry.Resumes = outcome.ResumeAttempts;
    entry.Failure = outcome.FailedStep;
    access->Append(AccessLogLine(entry));
  }
  return status;
}

std::string LocaleName() {
  // An empty variable is passed over like an unset one: LC_ALL="" with LC_CTYPE unset and
  // LANG="de_DE.UTF-8" gives "de_DE.UTF-8".
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}
