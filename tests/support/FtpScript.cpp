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
  a.port = fields[4] * 256 + fields[5];
  return a;
}

FtpAddress ExpectPort(PeerConnection& control, std::string_view reply) {
  std::string line = control.ReadLine();
  if (line.rfind("PORT ", 0) != 0 || line.size() < 7 || line.substr(line.size() - 2) != "\r\n")
    throw PeerFailure("peer: expected a PORT line but received " + line);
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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw PeerFailure("peer: no socket");
  PeerConnection connection(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    throw PeerFailure("peer: cannot bind to " + source_ip);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    throw PeerFailure("peer: cannot connect from " + source_ip + " to " + ip + ":" +
                      std::to_string(port));
  return connection;
}

}  // namespace testing_support
