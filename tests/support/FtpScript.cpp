/*
 * Plays the server's side of an FTP control conversation for tests, over a PeerConnection that the
 * caller supplies. ServeLogin covers the opening exchange, ExpectPort then takes the client's data
 * address, and ConnectFrom can open the data connection to it. Input that does not parse as
 * expected ends in PeerFailure.
 */
#include "FtpScript.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace testing_support {

void FtpReply(PeerConnection& control, std::string_view line) {
  control.Send(std::string(line) + "\r\n");
}

FtpAddress ParseFtpAddress(std::string_view text) {
  std::vector<int> fields;
  std::string field;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      // At most three digits reach std::stoi, so it cannot overflow. Stopping before the sixth
      // field leaves too few entries for the size check below.
      if (field.empty() || field.size() > 3) break;
      fields.push_back(std::stoi(field));
      field.clear();
    } else if (text[i] >= '0' && text[i] <= '9') {
      field += text[i];
    } else {
      break;
    }
  }
  if (fields.size() != 6) throw PeerFailure("peer: not an FTP address: " + std::string(text));
  for (int f : fields)
    if (f > 255) throw PeerFailure("peer: FTP address field out of range: " + std::string(text));
  FtpAddress a;
  a.ip = std::to_string(fields[0]) + "." + std::to_string(fields[1]) + "." +
         std::to_string(fields[2]) + "." + std::to_string(fields[3]);
  // The port comes high byte first: "127,0,0,1,19,137" gives 19 * 256 + 137 = 5001.
  a.port = fields[4] * 256 + fields[5];
  return a;
}

FtpAddress ExpectPort(PeerConnection& control, std::string_view reply) {
  std::string line = control.ReadLine();
  // The length check keeps size() - 7, the text without "PORT " and CR LF, from wrapping below
  // zero.
  if (line.rfind("PORT ", 0) != 0 || line.size() < 7 || line.substr(line.size() - 2) != "\r\n")
    throw PeerFailure("peer: expected a PORT line but received " + line);
  // Parsed before the reply goes out, so a malformed address throws without the client seeing a
  // success.
  FtpAddress a = ParseFtpAddress(std::string_view(line).substr(5, line.size() - 7));
  FtpReply(control, reply);
  return a;
}

void ServeLogin(PeerConnection& control, std::string_view user, std::string_view password) {
  FtpReply(control, "220 ready");
  control.ExpectLine("user " + std::string(user));
  FtpReply(control, "331 password please");
  control.ExpectLine("pass " + std::string(password));
  FtpReply(control, "230 logged in");
  control.ExpectLine("type I");
  FtpReply(control, "200 type set");
  control.ExpectLine("syst");
  FtpReply(control, "215 UNIX Type: L8");
}

PeerConnection ConnectFrom(const std::string& source_ip, const std::string& ip, int port) {
  // The source address comes first here but last in ScriptedPeer::Connect.
  return ScriptedPeer::Connect(ip, port, source_ip);
}

}  // namespace testing_support
