#include "PrivateNetwork.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

bool entered = false;

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("private network: " + what + ": " + std::strerror(errno));
}

// Binds a file of our own with `content` over `target`. Its name is removed at once; the binding
// keeps the file for as long as the namespace lives.
void BindOver(const char* target, const std::string& content) {
  char path[] = "/tmp/tarnwick-etc-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) Fail("temporary file");
  ::fchmod(fd, 0644);
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  const bool bound = written && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);
  if (!bound) Fail(std::string("binding ") + target);
}

}  // namespace

void EnterPrivateNetwork() {
  if (entered) return;
  if (::geteuid() != 0) throw std::runtime_error("private network: needs root");
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) Fail("unshare");
  // Nothing mounted here may show in the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("private mounts");
  Run("ip link set lo up");
  // Names come from the hosts file only: no name server is reachable from here, and a lookup
  // that tried one would fail as "try again" instead of "no such host".
  std::string nsswitch;
  {
    std::ifstream original("/etc/nsswitch.conf");
    for (std::string line; std::getline(original, line);)
      if (line.rfind("hosts:", 0) != 0) nsswitch += line + "\n";
  }
  BindOver("/etc/nsswitch.conf", nsswitch + "hosts: files\n");
  BindOver("/etc/hosts", "");
  entered = true;
  WriteHostsFile("");
}

void AddLoopbackAddress(const std::string& address) {
  EnterPrivateNetwork();
  if (address.find(':') != std::string::npos)
    Run("ip -6 addr replace " + address + "/128 dev lo nodad");
  else
    Run("ip addr replace " + address + "/32 dev lo");
}

void WriteHostsFile(const std::string& lines) {
  EnterPrivateNetwork();
  // Written in place: the binding holds the file, not its name.
  std::ofstream hosts("/etc/hosts", std::ios::trunc);
  hosts << "127.0.0.1 localhost\n::1 localhost\n" << lines;
  if (!hosts.flush()) throw std::runtime_error("private network: cannot write /etc/hosts");
}

}  // namespace testing_support
