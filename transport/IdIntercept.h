#pragma once
// Connection intercepts: an object told of every raw receive and send of a connection, or one
// that performs them in place of the socket.
#include "support/IdBaseComponent.h"
#include "support/IdComponent.h"

class TIdSocketHandle;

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
  virtual int ReceiveData(char* buffer, int size);
  virtual int SendData(const char* buffer, int count);
};

// The kind of intercept an encrypting layer derives from: it performs receives and sends itself.
// This one carries no encryption; its receive and send return 0, which reads as a closed peer.
class TIdSSLConnectionIntercept : public TIdConnectionIntercept {
 public:
  explicit TIdSSLConnectionIntercept(TComponent* owner = nullptr) : TIdConnectionIntercept(owner) {
    HandlesReceive = true;
    HandlesSend = true;
  }
};
