/*
 * Puts a copy of the relay program behind a lighttpd of its own and supplies what end-to-end tests
 * need around it: child processes with a time limit, curl requests, file digests and connection
 * counts. The constructor copies the program before it starts the server, and the copy's path is
 * later the mark by which RelayProcesses finds this host's processes. CurlGet works through
 * RunCommand and leaves the body in a file, which DigestOf can compare with one from
 * WritePatternFile. Both connection helpers read the kernel's table through one function.
 */
#include "CgiHost.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
  // have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

CgiHost::CgiHost(const std::string& program,
                 const std::map<std::string, std::string>& environment) {
  const std::string cgi_dir = work_.File("cgi-bin");
  std::filesystem::create_directories(cgi_dir);
  program_ = cgi_dir + "/tarnwick";
  // Raises an exception when the program doesn't exist, so a missing build stops the test here.
  std::filesystem::copy_file(program, program_);
  ::chmod(program_.c_str(), 0755);
  server_ = LighttpdCgi(cgi_dir, std::string(TARNWICK_SOURCE_DIR) + "/web", "", environment);
  port_ = server_->Port();
}

// Members are destroyed in reverse order, so server_ goes before work_, the folder it serves from.
CgiHost::~CgiHost() = default;

std::string CgiHost::Url(const std::string& query) const {
  return server_->RelayUrl(query);
}

std::string CgiHost::ErrorLog() const {
  return server_->ErrorLog();
}

// Gives a snapshot: a process that ends during the scan fails the readlink and is skipped.
std::vector<int> CgiHost::RelayProcesses() const {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  // A program that runs another in its place (a wrapper that runs the Windows build under Wine)
  // keeps the environment lighttpd gave it, which names the copied program.
  const std::string script = std::string("SCRIPT_FILENAME=") + program_ + '\0';
  while (dirent* entry = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    // The executable link names the copied program; a finished (zombie) process has none.
    char target[4096];
    const std::string dir = std::string("/proc/") + entry->d_name;
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // Entries in environ are separated by zero bytes. The zero put in front lets the first entry
    // match like the rest, and the zeros on both sides keep a longer variable name or a longer
    // path from matching.
    if (std::string(target, static_cast<size_t>(n)) == program_ ||
        ('\0' + ReadFile(dir + "/environ")).find('\0' + script) != std::string::npos)
      pids.push_back(std::atoi(entry->d_name));
  }
  ::closedir(proc);
  return pids;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& out_file,
                         std::chrono::milliseconds limit) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The program reads end of file at once and can't wait for the test's own input.
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    if (out >= 0) ::dup2(out, 1);
    // execvp takes a list closed by a null pointer and looks the name up in PATH, so argv needs at
    // least the program's name. If it can't be started, the child ends with 127, as a shell would
    // report.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  CommandResult result;
  auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    // Polling without blocking leaves room for the time limit. This check comes before the
    // deadline's, so a program that has just finished isn't counted as timed out.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (Clock::now() >= deadline) {
      // After the kill, a blocking waitpid collects the child so that no zombie is left.
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string CurlResponse::Header(const std::string& name) const {
  std::istringstream lines(headers);
  std::string line;
  // The colon is part of the match, so "Content" doesn't find "Content-Type".
  std::string wanted = Lower(name) + ":";
  while (std::getline(lines, line)) {
    if (Lower(line.substr(0, wanted.size())) != wanted) continue;
    std::string value = line.substr(wanted.size());
    // For a blank value the search finds nothing and the erase removes the whole string.
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
  }
  return "";
}

CurlResponse CurlGet(const std::string& url, const TempDir& dir, const std::string& name,
                     std::chrono::milliseconds limit, const std::vector<std::string>& options) {
  RequireProgram("curl");
  CurlResponse response;
  response.body_file = dir.File(name + ".body");
  std::string header_file = dir.File(name + ".headers");
  // --globoff: the address after "?" is passed as it is, brackets and braces included.
  std::vector<std::string> argv = {
      "curl", "-sS",       "--globoff", "--max-time",      std::to_string(limit.count() / 1000),
      "-D",   header_file, "-o",        response.body_file};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  // The extra five seconds let curl's own limit end the run first, so its exit code is kept. That
  // limit is in whole seconds: 1500 ms becomes 1.
  CommandResult run = RunCommand(argv, "/dev/null", limit + std::chrono::seconds(5));
  response.curl_exit = run.exit_code;
  response.headers = ReadFile(header_file);
  // From "HTTP/1.1 200 OK" the number after the first space gives 200. Without a status line the
  // status stays 0.
  if (response.headers.rfind("HTTP/", 0) == 0) {
    size_t space = response.headers.find(' ');
    if (space != std::string::npos)
      response.status = std::atoi(response.headers.c_str() + space + 1);
  }
  return response;
}

FileDigest DigestOf(const std::string& path) {
  FileDigest digest;
  digest.hash = 0xcbf29ce484222325ull;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // The last read comes up short and ends the loop, but its bytes are still hashed by their count.
  // A file that can't be opened gives the digest of an empty one.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      // Without the cast a negative char would spread its sign over the upper bits and change the
      // hash.
      digest.hash ^= static_cast<unsigned char>(block[static_cast<size_t>(i)]);
      digest.hash *= 0x100000001b3ull;
    }
    digest.size += static_cast<uint64_t>(n);
  }
  return digest;
}

std::string WritePatternFile(const std::string& path, uint64_t size, unsigned seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The standard fixes this generator's sequence, so the same seed and size give the same bytes
  // again.
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t left = size; left > 0;) {
    for (auto& word : block) word = gen();
    // The last block is cut to fit: 1,500,000 bytes are written as 1,048,576 and then 451,424.
    uint64_t n = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  ::chmod(path.c_str(), 0644);
  return path;
}

namespace {

// Calls `each(local, remote)` for every established IPv4 connection, ports parsed.
void ForEachEstablished(
    const std::function<void(const std::string& local, int local_port, int remote_port)>& each) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    // "  n: LOCALIP:PORT REMOTEIP:PORT ST ..." with hexadecimal ports and state 01 = established.
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // The part after the colon is read as hexadecimal: "0100007F:1F90" gives port 8080.
    auto port_of = [](const std::string& address) {
      size_t colon = address.find(':');
      return colon == std::string::npos
                 ? -1
                 : static_cast<int>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    if (state == "01") each(local, port_of(local), port_of(remote));
  }
}

}  // namespace

// A connection within this machine has a row for each of its ends, and both rows match, so it
// counts as 2.
int EstablishedConnections(int port) {
  int count = 0;
  ForEachEstablished([&](const std::string&, int local_port, int remote_port) {
    if (local_port == port || remote_port == port) ++count;
  });
  return count;
}

std::set<std::string> ConnectionsTo(int port) {
  std::set<std::string> ends;
  ForEachEstablished([&](const std::string& local, int, int remote_port) {
    // Matching the remote port alone picks the client's row, so a loopback connection appears
    // once.
    if (remote_port == port) ends.insert(local);
  });
  return ends;
}

}  // namespace testing_support
