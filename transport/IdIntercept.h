#pragma once
// Connection intercepts: an object told of every raw receive and send of a connection, or one
// that performs them in place of the socket.
#include <memory>
#include <string>

#include "support/IdBaseComponent.h"
#include "support/IdComponent.h"

class TIdSocketHandle;

// What an intercept holds of one connection (a secure channel's state): it goes with the
// connection when a client keeps it idle for a later client.
class TIdInterceptState {
 public:
  virtual ~TIdInterceptState() = default;
};

class TIdConnectionIntercept : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;

  TIdSocketHandle* Socket = nullptr;  // used, not owned; nullptr when detached
  TNotifyEvent OnConnect;
  bool HandlesReceive = false;  // ReceiveData replaces the socket's receive
  bool HandlesSend = false;     // SendData replaces the socket's send

  virtual void Attach(TIdSocketHandle* socket);
  virtual void Received(const char* buffer, int count);
  virtual void Sent(const char* buffer, int count);
  virtual void Detach();
  // Bytes received, 0 when the peer closed, -1 on failure with the error in
  // TIdStack::LastError(). An intercept that handles receives may answer -1 with 10035 (would
  // block) when what the socket held was only its own traffic: the connection waits again.
  virtual int ReceiveData(char* buffer, int size);
  virtual int SendData(const char* buffer, int count);
  // Whether ReceiveData has something to do without the socket becoming readable first (data it
  // already took from the socket, or a step of its own still to run).
  virtual bool HasPendingData() { return false; }
  // The longest a receive through this intercept may wait for the socket, in milliseconds
  // (negative: no bound of its own); past it the receive fails as timed out (10060).
  virtual int ReceiveWaitLimit() const { return -2; }
  // An idle connection moves between clients with what the intercept holds of it: TakeState
  // detaches the intercept and hands that out; AdoptState attaches it to `socket` again, as it
  // was, without the work of a new connection (OnConnect is not raised). StateKey tells which
  // intercepts can adopt a state: those whose settings give the same key.
  virtual std::unique_ptr<TIdInterceptState> TakeState();
  virtual void AdoptState(TIdSocketHandle* socket, std::unique_ptr<TIdInterceptState> state);
  virtual std::string StateKey() const { return std::string(); }
};

// The kind of intercept an encrypting layer derives from: it performs receives and sends itself.
// This one carries no encryption; its receive and send return 0, which reads as a closed peer.
class TIdSSLConnectionIntercept : public TIdConnectionIntercept {
 public:
  explicit TIdSSLConnectionIntercept(TComponent* owner = nullptr) : TIdConnectionIntercept(owner) {
    HandlesReceive = true;
    HandlesSend = true;
  }

  // The host the secure channel leads to, as the address named it (a name or an address
  // literal): the peer must prove it. Set by whoever opens the connection, before it opens.
  std::string HostName;
};
