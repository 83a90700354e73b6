// The HTTPS path's outside input: the host of an https:// address as a user writes it (names,
// bracketed address literals, ports, anything else up to the first line end), then what an HTTP
// proxy answers to the CONNECT for it, and the bytes that follow in the tunnel, which the TLS
// layer reads as the server's side of the handshake. The first byte chooses the protocol
// version and whether the proxy is given credentials.
#include <string>

#include "FuzzCommon.h"
#include "FuzzServer.h"
#include "http/IdHTTP.h"
#include "rtl/Exception.h"
#include "transport/IdTLSIntercept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = fuzz::TakeByte(data, size);
  const std::string input = fuzz::Text(data, size);
  const size_t line_end = input.find('\n');
  std::string host = input.substr(0, line_end);
  const std::string answer = line_end == std::string::npos ? "" : input.substr(line_end + 1);
  // The relay refuses an address with a line break or NUL before any client sees it.
  std::erase_if(host, [](char c) { return c == '\r' || c == '\0'; });

  // One secure channel for the whole run: its library context is made once, as in a relay that
  // follows redirects; each connection gets a session of its own.
  static TIdTLSIntercept* tls = [] {
    auto* intercept = new TIdTLSIntercept();
    intercept->WaitTimeout = 2000;
    return intercept;
  }();
  fuzz::ServedInput served(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  TMemoryStream stream;
  TIdHTTP http;
  http.SetIntercept(tls);
  http.ReadTimeout = 2000;
  http.ConnectTimeout = 2000;
  if (selector & 1) http.ProtocolVersion = pv1_0;
  TIdHeaderInfo& request = http.Request();
  request.ProxyServer = "127.0.0.1";
  request.ProxyPort = served.Port();
  if (selector & 2) {
    request.ProxyUsername = "user";
    request.ProxyPassword = "secret";
  }
  http.OnWork = [&stream](TComponent*, TWorkMode, int64_t) { stream.SetPosition(0); };
  http.OnWorkEnd = [&stream](TComponent*, TWorkMode) { stream.SetPosition(0); };
  try {
    if (selector & 4)
      http.Head("https://" + host + "/f");
    else
      http.Get("https://" + host + "/f", stream);
  } catch (const Exception&) {
    // A refused tunnel, a broken handshake or a host the channel cannot check all end here.
  }
  http.SetIntercept(nullptr);
  return 0;
}
