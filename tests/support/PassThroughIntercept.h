#pragma once
// A secure-channel intercept without encryption: it passes bytes through and keeps what it saw,
// so that a test sees which bytes went through the channel and which went around it, and when
// and for which host it was attached.
#include <string>
#include <vector>

#include "sockets/IdSocketHandle.h"
#include "transport/IdIntercept.h"

namespace testing_support {

class PassThroughIntercept : public TIdSSLConnectionIntercept {
 public:
  int ReceiveData(char* buffer, int size) override { return Socket->ReceiveBytes(buffer, size); }
  int SendData(const char* buffer, int count) override {
    const int sent = Socket->SendBytes(buffer, count);
    if (sent > 0) sent_.append(buffer, static_cast<size_t>(sent));
    return sent;
  }
  void Attach(TIdSocketHandle* socket) override {
    attached_host_names_.push_back(HostName);
    attached_after_ = sent_;
    TIdSSLConnectionIntercept::Attach(socket);
  }
  std::string sent_;
  std::vector<std::string> attached_host_names_;  // HostName at each attach
  std::string attached_after_ = "never";          // what had been sent at the last attach
};

}  // namespace testing_support
