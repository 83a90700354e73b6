#pragma once
// Server-side pieces of a scripted FTP conversation on a ScriptedPeer connection: reply lines,
// the PORT line and its address, and data connections made from a chosen local address.
#include <string>
#include <string_view>

#include "ScriptedPeer.h"

namespace testing_support {

struct FtpAddress {
  std::string ip;
  int port = 0;
};

// Sends one reply line (CR LF appended).
void FtpReply(PeerConnection& control, std::string_view line);
// The address of "a,b,c,d,p1,p2"; PeerFailure when the text is not of that shape.
FtpAddress ParseFtpAddress(std::string_view text);
// Reads the next line, which must be a PORT line, answers it with `reply` and returns its address.
FtpAddress ExpectPort(PeerConnection& control, std::string_view reply = "200 PORT command ok.");
// Serves greeting, "user", "pass" (when the user reply is 331), "type I" and "syst".
void ServeLogin(PeerConnection& control, std::string_view user, std::string_view password);
// An outbound connection whose local end is bound to `source_ip` (127.0.0.2 or fd00::2, say).
PeerConnection ConnectFrom(const std::string& source_ip, const std::string& ip, int port);

}  // namespace testing_support
