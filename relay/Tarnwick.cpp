#include "relay/Tarnwick.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>

#include "relay/Pages.h"
#include "relay/Settings.h"
#include "rtl/Exception.h"
#include "rtl/SysUtils.h"

ssize_t WriteStandardOutput(const char* data, size_t count) {
  return ::write(STDOUT_FILENO, data, count);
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

TMyTransfer::TMyTransfer(TComponent* owner, OutputWriter writer)
    : TComponent(owner), writer_(std::move(writer)) {
  Stream1 = std::make_unique<TMemoryStream>();
  IdHTTP1 = std::make_unique<TIdHTTP>();
  IdFTP1 = std::make_unique<TIdFTP>();
  IdAntiFreeze1 = std::make_unique<TIdAntiFreeze>();
  IdTLSIntercept1 = std::make_unique<TIdTLSIntercept>();
  IdTLSIntercept1->TrustFile = Settings::TlsTrustFile();
  IdHTTP1->SetIntercept(IdTLSIntercept1.get());
  IdHTTP1->SetRecvBufferSize(Settings::kReceiveBlockSize);
  IdFTP1->SetRecvBufferSize(Settings::kReceiveBlockSize);
  IdHTTP1->OnWork = std::bind_front(&TMyTransfer::IdHTTP1Work, this);
  IdFTP1->OnWork = std::bind_front(&TMyTransfer::IdFTP1Work, this);
  IdHTTP1->OnWorkEnd = std::bind_front(&TMyTransfer::IdHTTP1WorkEnd, this);
  IdFTP1->OnWorkEnd = std::bind_front(&TMyTransfer::IdFTP1WorkEnd, this);
  bytes_written = 0;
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
  if (end > 0) {
    const char* staged = stream.MemoryPrefix(end);
    try {
      WriteAll(writer_, std::string_view(staged, static_cast<size_t>(end)), bytes_written);
    } catch (const EInOutError& e) {
      output_error_ = e.Message();
      throw;
    }
  }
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

int RunRelayMain(const std::optional<std::string>& query_string, OutputWriter writer) {
  int64_t direct_written = 0;
  try {
    if (!query_string || query_string->empty() ||
        query_string->size() > Settings::kMaxQueryLength) {
      WriteAll(writer, Pages::AddressError(), direct_written);
      return 0;
    }
    const std::string target_url = NormalizeAddress(*query_string);

    int64_t written = 0;
    int64_t start_position = 0;
    {
      auto transfer = std::make_unique<TMyTransfer>(nullptr, writer);
      start_position = transfer->Stream1->Position();
      std::exception_ptr failure;
      try {
        if (UpperCaseAscii(std::string_view(target_url).substr(0, 4)) == "FTP:")
          transfer->ftp_get(target_url);
        else
          transfer->http_get(target_url);
      } catch (...) {
        failure = std::current_exception();
      }
      // Whatever way the fetch ended, what is staged still goes out.
      try {
        transfer->write_data(*transfer->Stream1);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      written = transfer->bytes_written;
      transfer.reset();
      if (failure) std::rethrow_exception(failure);
    }
    if (written == start_position)
      WriteAll(writer, Pages::NothingRelayed(target_url), direct_written);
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
