// The CGI program's place in the tests of the built program, taken by the Windows build served
// over a named pipe under Wine as IIS and mod_fcgid serve it (PipeHost): the CGI environment
// becomes the request's parameters (the request's own variables are in no process environment),
// FCGI_STDOUT is written to standard output as it comes, FCGI_STDERR to
// standard error, and the application status is the exit code. So every case of the CGI program
// runs through the pipe as well, against the same expected bytes. The settings stay in the process
// environment, as IIS's environmentVariables put them there (a parameter would win over the
// settings file). The connection is kept, and
// after each request the server must still answer on it and then end at the shutdown event;
// otherwise this program says so on standard error and exits with 70. With arguments (--help,
// --sign) the program is run as it is, since those runs serve no request.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "FcgiClient.h"
#include "PipeHost.h"

extern char** environ;

namespace {

using namespace testing_support;

constexpr int kHostFailure = 70;

bool IsRequestVariable(const std::string& name) {
  return name == "GATEWAY_INTERFACE" || name == "QUERY_STRING" || name == "REQUEST_METHOD" ||
         name == "REMOTE_ADDR" || name.rfind("HTTP_", 0) == 0;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int Complain(const std::string& what) {
  WriteAll(2, "pipe host: " + what + "\n");
  return kHostFailure;
}

int Run() {
  std::map<std::string, std::string> params;
  std::vector<std::string> unset;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const size_t equals = variable.find('=');
    const std::string name = variable.substr(0, equals);
    if (!IsRequestVariable(name)) continue;
    params[name] = equals == std::string::npos ? "" : variable.substr(equals + 1);
    unset.push_back(name);
  }
  PipeHost host({}, unset);
  host.Send(fcgi::Request(1, params, true));
  uint32_t status = 0;
  for (;;) {
    const std::optional<FcgiRecord> record = host.ReadRecord(std::chrono::hours(1));
    if (!record) return Complain("the connection ended before the request did");
    if (record->id != 1) continue;
    if (record->type == fcgi::kStdout && !WriteAll(1, record->content)) {
      // The client has gone: the web server closes the connection, which ends the request.
      host.Close();
      return 1;
    }
    if (record->type == fcgi::kStderr) WriteAll(2, record->content);
    if (record->type == fcgi::kEndRequest) {
      const std::string& c = record->content;
      if (c.size() != 8 || c[4] != 0) return Complain("the request did not end as complete");
      status = static_cast<unsigned char>(c[3]);
      break;
    }
  }
  host.Send(fcgi::Record(fcgi::kGetValues, 0,
                         fcgi::NameValue("FCGI_MAX_CONNS", "") +
                             fcgi::NameValue("FCGI_MAX_REQS", "") +
                             fcgi::NameValue("FCGI_MPXS_CONNS", "")));
  const std::optional<FcgiRecord> values = host.ReadRecord();
  if (!values || values->type != fcgi::kGetValuesResult ||
      values->content != fcgi::NameValue("FCGI_MAX_CONNS", "1") +
                             fcgi::NameValue("FCGI_MAX_REQS", "1") +
                             fcgi::NameValue("FCGI_MPXS_CONNS", "0"))
    return Complain("the kept connection did not answer FCGI_GET_VALUES");
  host.Shutdown();
  const std::optional<uint32_t> exit_code = host.WaitExit();
  if (exit_code != 0u) return Complain("the server did not end at the shutdown event with 0");
  return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::vector<std::string> words = {"/bin/bash", TARNWICK_WINE_RUN, TARNWICK_WINDOWS_EXE};
    words.insert(words.end(), argv + 1, argv + argc);
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return Complain("cannot run bash");
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return Run();
  } catch (const std::exception& e) {
    return Complain(e.what());
  }
}
