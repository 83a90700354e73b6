#include "host/FcgiPipe.h"

#include <memory>
#include <string>
#include <vector>

#include "host/Environment.h"
#include "host/FcgiRecord.h"
#include "host/FcgiRequest.h"
#include "host/SettingsFile.h"
#include "relay/Settings.h"

namespace Fcgi {

std::string_view TWholeRecords::Feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t whole = 0;
  while (pending_.size() - whole >= kHeaderLength) {
    const auto* header = reinterpret_cast<const unsigned char*>(pending_.data() + whole);
    const size_t content = size_t{header[4]} << 8 | header[5];
    const size_t length = kHeaderLength + content + header[6];
    if (pending_.size() - whole < length) break;
    if (header[1] == kStdout && content == 0) stdout_ended_ = true;
    whole += length;
  }
  // The whole records leave as they are; only the start of the next one is copied.
  whole_.swap(pending_);
  pending_.assign(whole_, whole);
  whole_.resize(whole);
  return whole_;
}

std::optional<int> ServeIfStartedOnPipe() {
  const TPipeStart start = PipeStart();
  if (start == TPipeStart::None) return std::nullopt;
  if (start == TPipeStart::Server) return ServePipe(RelayParameter);
  // The settings file is read for each request, as the CGI program reads it for each run: its
  // lines go to the request's log, and one that cannot be read refuses the request (rather than
  // the server, which its web server would only start again and again).
  std::unique_ptr<TSettingsFile> file;
  std::vector<std::string> lines;
  bool loaded = true;
  if (const std::string path = Settings::SettingsFilePath(EnvironmentValue); !path.empty()) {
    file = std::make_unique<TSettingsFile>(path);
    loaded = file->Load([&lines](const std::string& line) { lines.push_back(line); });
  }
  const Settings::EnvironmentLookup server = FileOverEnvironment(file.get());
  return RunPipeRequest([&](const TRequest& request, TRecordWriter& out) {
    if (loaded) return RunRelayRequest(request, out, server, nullptr, {}, lines);
    for (const std::string& line : lines) out.Stderr(line + "\n");
    out.Stdout(kUnreadableSettingsResponse);
    return 0;
  });
}

}  // namespace Fcgi
