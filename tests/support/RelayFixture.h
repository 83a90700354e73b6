#pragma once
// In-process relay tests: a transfer whose response is captured in memory, and the login
// conversation the relay has with every FTP server.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "FtpScript.h"
#include "MemoryChannel.h"
#include "ScriptedPeer.h"
#include "relay/FtpFetch.h"
#include "relay/HttpFetch.h"
#include "relay/Response.h"
#include "relay/Settings.h"
#include "relay/Tarnwick.h"
#include "relay/Transfer.h"

namespace testing_support {

class RelayFixture : public ::testing::Test {
 protected:
  RelayFixture() { NewTransfer(); }

  // A fresh transfer set up from `settings`, and an empty output.
  void NewTransfer(const Settings::TRelaySettings& settings = {}) {
    transfer_.reset();
    response_.reset();
    channel_ = std::make_unique<MemoryChannel>();
    response_ = std::make_unique<TRelayResponse>(*channel_);
    transfer_ = std::make_unique<TMyTransfer>(*response_, settings);
  }

  // What the main body does around a fetch: the fetch, then the final flush. 1 when an exception
  // escaped the fetch, 0 otherwise.
  int FetchHttp(const std::string& url) { return FetchAndFlush(*transfer_, url) ? 1 : 0; }
  // An address without a port goes to the client's, 21 unless set: tests point it at their
  // scripted server.
  int FetchFtp(const std::string& url, int port) {
    transfer_->IdFTP1->Port = port;
    return FetchAndFlush(*transfer_, url) ? 1 : 0;
  }

  std::string Output() { return channel_->Output(); }
  size_t OutputSize() { return channel_->OutputSize(); }
  // The lines the fetch wrote to the error log (the resumptions).
  std::string Log() { return channel_->LogText(); }

  std::unique_ptr<MemoryChannel> channel_;
  std::unique_ptr<TRelayResponse> response_;
  std::unique_ptr<TMyTransfer> transfer_;
};

// One whole relay of `address` (a GET), in this process, with `env` as its settings and `kept`
// as the connections kept between relays (none: nothing kept): its output and its log lines.
struct InProcessRelay {
  std::string out;
  std::string log;
};
inline InProcessRelay RelayInProcess(const std::string& address,
                                     const std::map<std::string, std::string>& env,
                                     TIdKeptConnections* kept) {
  const Settings::EnvironmentLookup lookup = [&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  MemoryChannel channel;
  RelayRequest request;
  request.query_string = address;
  request.request_method = "GET";
  RunRelay(request, Settings::ReadSettings(lookup, [](const std::string&) {}), channel, nullptr,
           kept);
  return {channel.Output(), channel.LogText()};
}

// The relay's anonymous login, answered the ordinary way.
inline void ServeRelayLogin(PeerConnection& c) {
  ServeLogin(c, "anonymous", Settings::AnonymousFtpPassword());
}

}  // namespace testing_support
