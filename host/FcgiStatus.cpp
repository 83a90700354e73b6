/*
 * Keeps the server's counts and renders them as a status page. Finished requests are added to the
 * atomic fields of a TServerCounters, and the gauges, such as processes waiting, are only read
 * here. To answer a status request, the counts are first copied into one list of fields and one
 * list of answers by status. The format asked for then decides how these two lists are written, as
 * text, JSON or OpenMetrics, so a count added to the field list appears in all three.
 */
#include "host/FcgiStatus.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "relay/Pages.h"

namespace Fcgi {

namespace {

// Writes seconds since 1970 as a UTC time: 86461 becomes 1970-01-02T00:01:01Z.
std::string IsoTime(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // Rounding down, not towards zero, keeps the time of day between 0 and 24 hours even before
  // 1970: -1 gives 23:59:59 on 1969-12-31.
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// One count of the page: its name in the text, in JSON and in OpenMetrics (without the
// "tarnwick_" in front), its help, whether it only grows, and its value.
struct TField {
  const char* Text;
  const char* Json;
  // The ending matters: a name in _seconds or _bytes also gets a UNIT line in OpenMetrics.
  const char* Metric;
  const char* Help;
  // Selects the OpenMetrics type, and with it the _total suffix that a counter's sample carries.
  bool Counter;
  uint64_t Value;
};

}  // namespace

// A status outside the table is left uncounted, as its index would fall outside the array. Relaxed
// order is enough because no other data is published through a count.
void TServerCounters::Answered(int status) {
  if (status >= kFirstStatus && status < kFirstStatus + kStatuses)
    Answers[status - kFirstStatus].fetch_add(1, std::memory_order_relaxed);
}

// Counts the answer's status too, so a caller must not also call Answered for the same request.
void TServerCounters::Relayed(int status, int64_t bytes, const TRelayOutcome& outcome) {
  Answered(status);
  // A negative count cast to unsigned would add a huge number, so only positive ones are added.
  if (bytes > 0) BytesRelayed.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
  // Counts downloads, not attempts: one that took three attempts adds one.
  if (outcome.ResumeAttempts > 0) ResumedDownloads.fetch_add(1, std::memory_order_relaxed);
  if (outcome.TargetRefused) RefusedTargets.fetch_add(1, std::memory_order_relaxed);
  if (outcome.FailedStep == "signature") SignatureRefusals.fetch_add(1, std::memory_order_relaxed);
}

// Returns the whole response, header block and body. An unknown format gets a 400 answer that
// names the valid ones.
std::string StatusResponse(const TServerCounters& counters, std::string_view format, int64_t now,
                           std::string_view version) {
  // A scraper's parameter without a value comes as "openmetrics=".
  if (format.ends_with('=')) format.remove_suffix(1);
  const int64_t start = counters.StartTime.load();
  // Each count is loaded on its own, so the page is no snapshot of one instant: counts that change
  // together may differ by a request under way.
  const auto load = [](const std::atomic<uint64_t>& value) { return value.load(); };
  const std::vector<TField> fields = {
      {"seconds up", "seconds_up", "uptime_seconds", "Seconds since the server started", false,
       static_cast<uint64_t>(now > start ? now - start : 0)},
      {"requests accepted", "requests_accepted", "requests_accepted",
       "Requests accepted since the server started", true, load(counters.Accepted)},
      {"requests working", "requests_working", "requests_working",
       "Requests a request process works on now", false, load(counters.Working)},
      {"processes waiting", "processes_waiting", "processes_waiting",
       "Request processes waiting for a request", false, load(counters.IdleProcesses)},
      {"processes", "processes", "processes", "Request processes in all", false,
       load(counters.Processes)},
      {"most working at once", "most_working", "most_working",
       "Most requests worked on at once since the server started", false,
       load(counters.MostWorking)},
      {"process cap reached", "process_cap_reached", "process_cap_reached",
       "Requests that found TARNWICK_MAX_PROCESSES processes working and waited", true,
       load(counters.CapReached)},
      {"requests waiting", "requests_waiting", "requests_waiting",
       "Requests waiting for a free request process now", false, load(counters.Queued)},
      {"queue timeouts", "queue_timeouts", "queue_timeouts",
       "Requests that waited TARNWICK_QUEUE_TIME for a process and got the 503 page", true,
       load(counters.QueueTimeouts)},
      {"per-client refusals", "client_refusals", "client_refusals",
       "Requests refused with the 429 page by TARNWICK_MAX_PER_CLIENT", true,
       load(counters.ClientRefusals)},
      {"bytes relayed", "bytes_relayed", "relayed_bytes", "Bytes of bodies relayed to clients",
       true, load(counters.BytesRelayed)},
      {"resumed downloads", "resumed_downloads", "resumed_downloads",
       "Downloads whose broken origin connection was resumed", true,
       load(counters.ResumedDownloads)},
      {"refused targets", "refused_targets", "refused_targets",
       "Requests refused by the target rules", true, load(counters.RefusedTargets)},
      {"signature refusals", "signature_refusals", "signature_refusals",
       "Requests refused for a missing, wrong or expired signature", true,
       load(counters.SignatureRefusals)},
  };
  // Statuses never answered are left out, and the rest stand in ascending order in every format.
  std::vector<std::pair<int, uint64_t>> answers;
  for (int i = 0; i < TServerCounters::kStatuses; ++i)
    if (const uint64_t n = counters.Answers[i].load(); n != 0)
      answers.emplace_back(TServerCounters::kFirstStatus + i, n);

  // These lines go into the refusal as well as the page. Each must bring its own line end, since
  // the empty line that closes the header block follows directly.
  const std::string guard = std::string(Pages::kNoSniffLine) + std::string(Pages::kSandboxLine);
  std::string type;
  std::string body;
  if (format.empty()) {
    type = "text/plain; charset=utf-8";
    body = "version: " + std::string(version) + "\nstart time: " + IsoTime(start) + "\n";
    for (const TField& f : fields)
      body += std::string(f.Text) + ": " + std::to_string(f.Value) + "\n";
    for (const auto& [status, n] : answers)
      body += "answers " + std::to_string(status) + ": " + std::to_string(n) + "\n";
  } else if (format == "json") {
    type = "application/json";
    body =
        "{\"version\":\"" + std::string(version) + "\",\"start_time\":\"" + IsoTime(start) + "\"";
    for (const TField& f : fields)
      body += ",\"" + std::string(f.Json) + "\":" + std::to_string(f.Value);
    body += ",\"answers\":{";
    // The comma goes before each entry but the first, so no answers give an empty object. Five
    // answers of 200 and one of 404 give {"200":5,"404":1}.
    for (size_t i = 0; i < answers.size(); ++i)
      body += (i ? ",\"" : "\"") + std::to_string(answers[i].first) +
              "\":" + std::to_string(answers[i].second);
    body += "}}\n";
  } else if (format == "openmetrics") {
    type = "application/openmetrics-text; version=1.0.0; charset=utf-8";
    body =
        "# TYPE tarnwick_build info\n"
        "# HELP tarnwick_build The program's version\n"
        "tarnwick_build_info{version=\"" +
        std::string(version) +
        "\"} 1\n"
        "# TYPE tarnwick_start_time_seconds gauge\n"
        "# UNIT tarnwick_start_time_seconds seconds\n"
        "# HELP tarnwick_start_time_seconds When the server started, in seconds since 1970\n"
        "tarnwick_start_time_seconds " +
        std::to_string(start) + "\n";
    for (const TField& f : fields) {
      const std::string name = "tarnwick_" + std::string(f.Metric);
      body += "# TYPE " + name + (f.Counter ? " counter\n" : " gauge\n");
      const std::string_view metric = f.Metric;
      // OpenMetrics wants a declared unit to be the ending of the metric's name, so the unit is
      // taken from the name itself.
      if (metric.ends_with("_seconds")) body += "# UNIT " + name + " seconds\n";
      if (metric.ends_with("_bytes")) body += "# UNIT " + name + " bytes\n";
      body += "# HELP " + name + " " + f.Help + "\n";
      // The TYPE line names a counter without _total and its sample with it: 10 relayed bytes are
      // declared as tarnwick_relayed_bytes and written as "tarnwick_relayed_bytes_total 10".
      body += name + (f.Counter ? "_total " : " ") + std::to_string(f.Value) + "\n";
    }
    body +=
        "# TYPE tarnwick_answers counter\n"
        "# HELP tarnwick_answers Answers by their status\n";
    for (const auto& [status, n] : answers)
      body += "tarnwick_answers_total{code=\"" + std::to_string(status) + "\"} " +
              std::to_string(n) + "\n";
    // OpenMetrics requires this as the last line; without it a scraper takes the text as cut
    // short.
    body += "# EOF\n";
  } else {
    return Pages::StatusLine(400) + "Content-Type: text/plain; charset=utf-8\r\n" + guard +
           "\r\nThe status page is text (no query), json or openmetrics.\n";
  }
  // With no status given, a CGI response counts as 200. The counts change from one request to the
  // next, so no cache may keep the page.
  return "Content-Type: " + type + "\r\nCache-Control: no-store\r\n" + guard + "\r\n" + body;
}

}  // namespace Fcgi
