#pragma once
// A relay of TCP connections on 127.0.0.1 that breaks them on purpose: each connection it takes
// goes on to a target, the bytes are forwarded both ways, and the target's bytes towards the
// client are cut after a chosen count, by a close, a reset, or by falling silent with both
// connections left open. The FTP form sits in front of an FTP server's control connection and
// routes every data connection (passive or active) through such a cut.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

enum class CutMode { kClose, kReset, kSilence };

struct Cut {
  size_t after = 0;  // bytes from the target that still reach the client
  CutMode mode = CutMode::kClose;
};

// The n-th connection (from 0) is cut as `cuts[n]` says; later ones, and those given none, are
// forwarded whole.
using CutPlan = std::vector<std::optional<Cut>>;

class CuttingRelay {
 public:
  CuttingRelay(const std::string& target_ip, int target_port, CutPlan plan);
  ~CuttingRelay();
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  int Port() const { return port_; }
  // The first header block (up to its empty line) each connection sent to the target, in order.
  std::vector<std::string> Requests();

 private:
  void AcceptLoop();

  std::string target_ip_;
  int target_port_;
  CutPlan plan_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// In front of an FTP server on 127.0.0.1:`server_port`: forwards the control connection line by
// line, and rewrites PASV replies and PORT commands so that every data connection passes through
// this relay, where the n-th is cut as `data_cuts[n]` says.
class FtpCuttingRelay {
 public:
  FtpCuttingRelay(int server_port, CutPlan data_cuts);
  ~FtpCuttingRelay();
  FtpCuttingRelay(const FtpCuttingRelay&) = delete;
  FtpCuttingRelay& operator=(const FtpCuttingRelay&) = delete;

  int Port() const { return port_; }
  // Every command line the clients sent, in order (line ends removed).
  std::vector<std::string> Commands();

 private:
  void AcceptLoop();
  void Control(int client);
  std::optional<Cut> NextDataCut();

  int server_port_;
  CutPlan data_cuts_;
  size_t data_count_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testing_support
