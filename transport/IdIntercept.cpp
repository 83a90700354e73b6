/*
 * Default behaviour for intercepts that only watch: attaching records the socket, traffic reports
 * are ignored, and no state travels with an idle connection.
 */
#include "transport/IdIntercept.h"

void TIdConnectionIntercept::Attach(TIdSocketHandle* socket) {
  // Set before the event, so a handler already finds the socket here.
  Socket = socket;
  if (OnConnect) OnConnect(this);
}

void TIdConnectionIntercept::Received(const char*, int) {}

void TIdConnectionIntercept::Sent(const char*, int) {}

void TIdConnectionIntercept::Detach() {
  Socket = nullptr;
}

int TIdConnectionIntercept::ReceiveData(char*, int) {
  return 0;
}

int TIdConnectionIntercept::SendData(const char*, int) {
  return 0;
}

std::unique_ptr<TIdInterceptState> TIdConnectionIntercept::TakeState() {
  Socket = nullptr;
  return nullptr;
}

void TIdConnectionIntercept::AdoptState(TIdSocketHandle* socket,
                                        std::unique_ptr<TIdInterceptState>) {
  Socket = socket;
}
