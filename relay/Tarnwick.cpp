#include "relay/Tarnwick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>

#include "relay/Failure.h"
#include "relay/Pages.h"
#include "relay/Settings.h"
#include "rtl/Exception.h"
#include "rtl/SysUtils.h"

ssize_t WriteStandardOutput(const char* data, size_t count) {
  return ::write(STDOUT_FILENO, data, count);
}

ssize_t WriteStandardError(const char* data, size_t count) {
  return ::write(STDERR_FILENO, data, count);
}

std::optional<ByteRange> ParseRangeHeader(std::string_view value) {
  // Positions beyond 18 digits cannot be a file's; refusing them keeps the sums from overflowing.
  const auto number = [](std::string_view digits) -> std::optional<int64_t> {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const std::string text = Trim(value);
  if (LowerCaseAscii(std::string_view(text).substr(0, 6)) != "bytes=") return std::nullopt;
  const std::string_view spec = std::string_view(text).substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = number(spec.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  const std::string_view last_text = spec.substr(dash + 1);
  if (!last_text.empty()) {
    range.last = number(last_text);
    if (!range.last || *range.last < range.first) return std::nullopt;
  }
  return range;
}

void WriteAll(const OutputWriter& writer, std::string_view data, int64_t& written) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = writer(data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EInOutError(Format("I/O error %d", n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
    written += n;
  }
}

TMyTransfer::TMyTransfer(TComponent* owner, OutputWriter writer,
                         const Settings::TRelaySettings& settings)
    : TComponent(owner), writer_(std::move(writer)), settings_(settings) {
  Stream1 = std::make_unique<TMemoryStream>();
  IdHTTP1 = std::make_unique<TIdHTTP>();
  IdFTP1 = std::make_unique<TIdFTP>();
  IdAntiFreeze1 = std::make_unique<TIdAntiFreeze>();
  IdTLSIntercept1 = std::make_unique<TIdTLSIntercept>();
  IdTLSIntercept1->TrustFile = settings_.TlsTrustFile;
  IdTLSIntercept1->TrustDirectory = settings_.TlsTrustDirectory;
  IdHTTP1->SetIntercept(IdTLSIntercept1.get());
  IdHTTP1->SetRecvBufferSize(Settings::kReceiveBlockSize);
  IdFTP1->SetRecvBufferSize(Settings::kReceiveBlockSize);
  IdHTTP1->OnWork = std::bind_front(&TMyTransfer::IdHTTP1Work, this);
  IdFTP1->OnWork = std::bind_front(&TMyTransfer::IdFTP1Work, this);
  IdHTTP1->OnWorkEnd = std::bind_front(&TMyTransfer::IdHTTP1WorkEnd, this);
  IdFTP1->OnWorkEnd = std::bind_front(&TMyTransfer::IdFTP1WorkEnd, this);
  // Only to name the step a failure happened in: connecting or talking.
  IdHTTP1->OnStatus = std::bind_front(&TMyTransfer::ClientStatus, this);
  IdFTP1->OnStatus = std::bind_front(&TMyTransfer::ClientStatus, this);
  bytes_written = 0;
  ApplySettings();
}

void TMyTransfer::ApplySettings() {
  for (TIdTCPClient* client :
       {static_cast<TIdTCPClient*>(IdHTTP1.get()), static_cast<TIdTCPClient*>(IdFTP1.get())}) {
    client->ConnectTimeout = settings_.TimeoutMs;
    client->ReadTimeout = settings_.TimeoutMs;
  }
  // The TLS layer waits inside its own reads and writes: it gets the same silence bound.
  IdTLSIntercept1->WaitTimeout = settings_.TimeoutMs;
  const Settings::TProxySetting& proxy = settings_.Proxy;
  bool via_socks = false;
  switch (proxy.Kind) {
    case Settings::TProxyKind::None:
      break;
    case Settings::TProxyKind::Http: {
      // HTTP only: an FTP address is fetched directly.
      TIdHeaderInfo& request = IdHTTP1->Request();
      request.ProxyServer = proxy.Host;
      request.ProxyPort = proxy.Port;
      request.ProxyUsername = proxy.User;
      request.ProxyPassword = proxy.Password;
      break;
    }
    case Settings::TProxyKind::Socks4:
    case Settings::TProxyKind::Socks4A:
    case Settings::TProxyKind::Socks5: {
      TSocksInfo info;
      info.Version = proxy.Kind == Settings::TProxyKind::Socks4    ? svSocks4
                     : proxy.Kind == Settings::TProxyKind::Socks4A ? svSocks4A
                                                                   : svSocks5;
      info.Host = proxy.Host;
      info.Port = proxy.Port;
      info.UserID = proxy.User;
      info.Password = proxy.Password;
      info.Authentication = proxy.Kind == Settings::TProxyKind::Socks5 && !proxy.User.empty()
                                ? saUsernamePassword
                                : saNoAuthentication;
      IdHTTP1->SetSocksInfo(info);
      IdFTP1->SetSocksInfo(info);
      via_socks = true;
      break;
    }
  }
  // Only rules in force cost a check; without them every target is reached as before.
  const TIdTargetPolicy* policy = settings_.Targets.InForce() ? &settings_.Targets : nullptr;
  IdHTTP1->TargetPolicy = policy;
  IdFTP1->TargetPolicy = policy;
  // Through SOCKS the server could never connect back to us: data connections are ours to open.
  IdFTP1->Passive = via_socks || settings_.FtpMode == Settings::TFtpMode::Passive;
}

TMyTransfer::~TMyTransfer() {
  IdTLSIntercept1.reset();
  IdAntiFreeze1.reset();
  IdFTP1.reset();
  IdHTTP1.reset();
  Stream1.reset();
}

void TMyTransfer::IdFTP1Work(TComponent*, TWorkMode, int64_t) {
  write_data(*Stream1);
}
void TMyTransfer::IdHTTP1Work(TComponent*, TWorkMode, int64_t) {
  write_data(*Stream1);
}
void TMyTransfer::IdFTP1WorkEnd(TComponent*, TWorkMode) {
  write_data(*Stream1);
}
void TMyTransfer::IdHTTP1WorkEnd(TComponent*, TWorkMode) {
  write_data(*Stream1);
}

void TMyTransfer::write_data(TMemoryStream& stream) {
  const int64_t end = stream.Position();
  // Rewind first: if the output fails part way, nothing already handed to the system is
  // relayed a second time by a later call.
  stream.SetPosition(0);
  // A broken output stays broken: the fetch that meets it stops, and so does the final flush,
  // which makes the run end with the error rather than look like a success.
  if (output_error_) throw EInOutError(*output_error_);
  if (end <= 0) return;
  std::string head;
  if (file_head_) {
    std::optional<std::string> built = file_head_();
    // Bytes of an answer that is not the file never reach the client.
    if (!built) return;
    head = std::move(*built);
    file_head_ = nullptr;
    file_started_ = true;
  }
  const char* staged = stream.MemoryPrefix(end);
  try {
    int64_t before = bytes_written;
    if (!head.empty()) WriteAll(writer_, head, bytes_written);
    other_bytes_ += bytes_written - before;
    before = bytes_written;
    WriteAll(writer_, std::string_view(staged, static_cast<size_t>(end)), bytes_written);
    // Bytes staged before any file started are a page's.
    if (!file_started_) other_bytes_ += bytes_written - before;
  } catch (const EInOutError& e) {
    output_error_ = e.Message();
    throw;
  }
}

void TMyTransfer::receive_body(const std::function<void()>& receive) {
  // Only the body's own reads may take the fast way: the sink is the clients' for this call.
  struct SinkScope {
    TMyTransfer& transfer;
    explicit SinkScope(TMyTransfer& t) : transfer(t) {
      transfer.IdHTTP1->PipeSink = &transfer;
      transfer.IdFTP1->PipeSink = &transfer;
    }
    ~SinkScope() {
      transfer.IdHTTP1->PipeSink = nullptr;
      transfer.IdFTP1->PipeSink = nullptr;
    }
  } scope(*this);
  receive();
}

int TMyTransfer::PipeFor(TStream& stream) {
  // Until the file has started its bytes go the usual way: the first of them releases the held
  // header block, and the bytes of an answer that is not the file are dropped, not relayed.
  if (&stream != Stream1.get() || !file_started_ || file_head_ || output_error_) return -1;
  if (output_pipe_ == kNotAsked) output_pipe_ = OutputPipe();
  if (output_pipe_ < 0) return -1;
  // What is staged goes ahead; a broken output raises here as it would at the next write.
  write_data(*Stream1);
  return output_pipe_;
}

void TMyTransfer::Moved(int64_t count) {
  bytes_written += count;
}

void TMyTransfer::Refused() {
  output_pipe_ = -1;
}

int TMyTransfer::OutputPipe() const {
  // Only the program's own standard output can take spliced bytes; any other writer sees them
  // all through the staging stream.
  const auto* target = writer_.target<ssize_t (*)(const char*, size_t)>();
  if (target == nullptr || *target != &WriteStandardOutput) return -1;
  struct stat output {};
  if (::fstat(STDOUT_FILENO, &output) != 0 || !S_ISFIFO(output.st_mode)) return -1;
  // A pipe that does not wait for room would make each full moment a busy loop.
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return -1;
  // Socket bytes fill a pipe's slots a part of a page at a time, so the usual 64 KiB pipe takes
  // less than a receive block per splice and the saving is lost to extra calls. Room for two
  // blocks brings it back (measured: more room gains nothing). The pipe is the web server's; a
  // refusal (its limits) leaves it as it was.
  ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 2 * Settings::kReceiveBlockSize);
  return STDOUT_FILENO;
}

void TMyTransfer::hold_file_head(FileHeadSource source) {
  file_head_ = std::move(source);
}

void TMyTransfer::commit_file_head() {
  if (!file_head_) return;
  std::optional<std::string> head = file_head_();
  file_head_ = nullptr;
  if (!head) return;
  file_started_ = true;
  if (output_error_) throw EInOutError(*output_error_);
  const int64_t before = bytes_written;
  try {
    WriteAll(writer_, *head, bytes_written);
  } catch (const EInOutError& e) {
    output_error_ = e.Message();
    throw;
  }
  other_bytes_ += bytes_written - before;
}

void TMyTransfer::fail(const std::string& address, std::string_view reason,
                       const std::string& page) {
  if (!failure) failure = RelayFailure{address, step_, std::string(reason)};
  file_head_ = nullptr;
  // Once the file has started nothing can be taken back: the response ends short, and its
  // length line lets the client see that. A page added to the file would only corrupt it.
  if (file_started_) return;
  Stream1->SetPosition(0);
  stage_text(page);
}

void TMyTransfer::set_step(std::string step) {
  request_step_ = std::move(step);
  step_ = request_step_;
}

void TMyTransfer::ClientStatus(TComponent*, TIdStatus status, const std::string&) {
  if (status == stResolving)
    step_ = "resolve";
  else if (status == stConnecting)
    step_ = "connect";
  else if (status == stConnected)
    step_ = request_step_;
}

void TMyTransfer::stage_text(std::string_view text) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  Stream1->WriteText(text);
}

std::string NormalizeAddress(std::string_view query_value) {
  std::string trimmed = Trim(query_value);
  bool plain = LowerCaseAscii(std::string_view(trimmed).substr(0, 7)) == "http://" ||
               LowerCaseAscii(std::string_view(trimmed).substr(0, 8)) == "https://" ||
               LowerCaseAscii(std::string_view(trimmed).substr(0, 6)) == "ftp://";
  if (plain) return trimmed;
  return std::string(trimmed.rbegin(), trimmed.rend());
}

namespace {

void ReportUnhandled(const OutputWriter& writer, const char* class_name, std::string_view message) {
  std::string report = "Exception ";
  report += class_name;
  report += ": ";
  report += message;
  report += "\r\n";
  int64_t ignored = 0;
  try {
    WriteAll(writer, report, ignored);
  } catch (...) {
    // Standard output is gone; there is nobody left to tell.
  }
}

}  // namespace

namespace {

void WriteLog(const OutputWriter& log, const std::string& line) {
  int64_t ignored = 0;
  try {
    WriteAll(log, line, ignored);
  } catch (...) {
    // A lost log line must not cost the client its answer.
  }
}

}  // namespace

int RunRelayMain(const std::optional<std::string>& query_string, OutputWriter writer,
                 OutputWriter log) {
  return RunRelayMain(RelayEnvironment{query_string, std::nullopt, std::nullopt}, std::move(writer),
                      std::move(log));
}

int RunRelayMain(const RelayEnvironment& environment, OutputWriter writer, OutputWriter log,
                 const Settings::TRelaySettings& settings) {
  const std::optional<std::string>& query_string = environment.query_string;
  int64_t direct_written = 0;
  std::string target_url;
  try {
    if (!query_string || query_string->empty() ||
        query_string->size() > Settings::kMaxQueryLength) {
      WriteLog(log, LogLine("(none)", "address",
                            query_string && !query_string->empty()
                                ? "QUERY_STRING is longer than " +
                                      std::to_string(Settings::kMaxQueryLength) + " bytes"
                                : std::string("QUERY_STRING is unset or empty")));
      WriteAll(writer, Pages::AddressError(), direct_written);
      return 0;
    }
    target_url = NormalizeAddress(*query_string);

    ClientRequest request;
    request.head_only = environment.request_method == "HEAD";
    if (environment.range) request.range = ParseRangeHeader(*environment.range);

    int64_t written = 0;
    int64_t start_position = 0;
    std::optional<RelayFailure> failure;
    {
      auto transfer = std::make_unique<TMyTransfer>(nullptr, writer, settings);
      transfer->request = request;
      transfer->resume_log = log;
      start_position = transfer->Stream1->Position();
      std::exception_ptr escaped;
      try {
        if (UpperCaseAscii(std::string_view(target_url).substr(0, 4)) == "FTP:")
          transfer->ftp_get(target_url);
        else
          transfer->http_get(target_url);
      } catch (...) {
        escaped = std::current_exception();
        if (!transfer->failure)
          transfer->failure = RelayFailure{target_url, transfer->step(), ReasonOf(escaped)};
      }
      // Whatever way the fetch ended, what is staged still goes out.
      try {
        transfer->write_data(*transfer->Stream1);
      } catch (...) {
        if (!escaped) {
          escaped = std::current_exception();
          if (!transfer->failure)
            transfer->failure = RelayFailure{target_url, "output", ReasonOf(escaped)};
        }
      }
      written = transfer->bytes_written;
      failure = transfer->failure;
      const bool output_failed = transfer->output_failed();
      transfer.reset();
      // A client that went away is no failure of the relay: that is not logged.
      if (failure && !output_failed)
        WriteLog(log, LogLine(failure->address, failure->step, failure->reason));
      if (escaped) std::rethrow_exception(escaped);
    }
    if (written == start_position) {
      if (!failure) WriteLog(log, LogLine(target_url, "relay", "nothing relayed"));
      WriteAll(writer, Pages::NothingRelayed(target_url), direct_written);
    }
    return 0;
  } catch (const Exception& e) {
    ReportUnhandled(writer, e.ClassName(), e.Message());
  } catch (const std::exception& e) {
    ReportUnhandled(writer, "Exception", e.what());
  } catch (...) {
    ReportUnhandled(writer, "Exception", "Unknown exception");
  }
  return 1;
}
