#include "ftp/IdFTP.h"

#include <utility>

#include "ftp/IdFTPReplies.h"
#include "rtl/SysUtils.h"
#include "sockets/IdSocketHandle.h"
#include "sockets/IdStack.h"
#include "support/IdGlobal.h"
#include "support/IdResourceStrings.h"
#include "transport/IdSimpleServer.h"

namespace {

bool HoldsLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

void CheckArgument(const std::string& text) {
  if (HoldsLineBreak(text))
    throw EIdFTPCommandArgumentError(std::string(IdResourceStrings::RSFTPLineBreakInArgument));
}

// Holds the transfer's data connection and publishes it in DataConnection for its lifetime.
class DataConnectionScope {
 public:
  DataConnectionScope(TIdTCPConnection*& slot, std::unique_ptr<TIdTCPConnection> connection)
      : slot_(slot), connection_(std::move(connection)) {
    slot_ = connection_.get();
  }
  ~DataConnectionScope() {
    slot_ = nullptr;
    connection_.reset();
  }
  DataConnectionScope(const DataConnectionScope&) = delete;
  DataConnectionScope& operator=(const DataConnectionScope&) = delete;

 private:
  TIdTCPConnection*& slot_;
  std::unique_ptr<TIdTCPConnection> connection_;
};

}  // namespace

TIdFTP::TIdFTP(TComponent* owner) : TIdCommandClient(owner) {
  Port = 21;
  PortRule = TIdPortRule::prFtp;
  Passive = false;
  transfer_type_ = ftBinary;
}

TIdFTP::~TIdFTP() = default;

void TIdFTP::WriteLine(const std::string& text) {
  CheckArgument(text);
  TIdCommandClient::WriteLine(text);
}

void TIdFTP::SetTransferType(TIdFTPTransferType value) {
  if (value == transfer_type_ || data_connection_ != nullptr) return;
  transfer_type_ = value;
  if (IsConnected()) AnnounceTransferType();
}

void TIdFTP::AnnounceTransferType() {
  SendCommand(std::string("type ") + (transfer_type_ == ftBinary ? "I" : "A"), 200);
}

void TIdFTP::ConnectAndLogin(bool login) {
  try {
    OpenConnection();
    ReadReply({220});
    if (login) {
      if (SendCommand("user " + User, {230, 331}) == 331)
        SendCommand("pass " + Password, {230, 231});
      AnnounceTransferType();
      if (SendCommand("syst", {200, 215, 500, 510}) == 500) {
        SystemTypeText = std::string(IdResourceStrings::RSFTPUnknownHost);
      } else {
        const std::string line = LastReplyLine();
        SystemTypeText = line.size() > 3 ? line.substr(3) : std::string();
      }
    }
  } catch (...) {
    try {
      CloseConnection();
    } catch (...) {
      // The first failure is the one worth reporting.
    }
    throw;
  }
}

void TIdFTP::ChangeDirectory(const std::string& directory) {
  SendCommand("CWD " + directory, 250);
}

int64_t TIdFTP::QueryFileSize(const std::string& file_name) {
  // Every reply is accepted: a refusal only means that the size is unknown.
  if (SendCommand("SIZE " + file_name, -1) != 213) return -1;
  std::string text = Trim(ReplyLines.Text());
  const size_t blank = text.find(' ');
  if (blank != std::string::npos) text.erase(0, blank + 1);
  int64_t size = -1;
  // A negative number is no size; files past 2 GiB keep their true size.
  if (!TryStrToInt64(text, size) || size < 0) return -1;
  return size;
}

std::string TIdFTP::QueryModifiedTime(const std::string& file_name) {
  // A refusal (an unknown command, a file without a time) only means that the time is unknown.
  if (SendCommand("MDTM " + file_name, -1) != 213) return std::string();
  std::string text = Trim(ReplyLines.Text());
  const size_t blank = text.find(' ');
  text = blank == std::string::npos ? std::string() : Trim(text.substr(blank + 1));
  // Some servers add fractions of a second; the whole seconds are what a date can say.
  if (text.size() >= 15 && text[14] == '.') text.resize(14);
  if (text.size() != 14) return std::string();
  for (const char c : text)
    if (c < '0' || c > '9') return std::string();
  return text;
}

bool TIdFTP::RequestRestart(int64_t position) {
  return SendCommand("REST " + IntToStr(position), -1) == 350;
}

void TIdFTP::Logout() {
  if (!IsConnected()) return;
  try {
    WriteLine("Quit");
  } catch (...) {
    CloseConnection();
    throw;
  }
  CloseConnection();
}

void TIdFTP::AbortTransfer() {
  if (IsConnected()) {
    WriteLine("ABOR");
    abort_sent_ = true;
  }
  CloseDataConnection();
}

void TIdFTP::CloseDataConnection() {
  if (data_connection_ != nullptr) data_connection_->DropConnection();
}

void TIdFTP::Retrieve(const std::string& file_name, TStream& stream) {
  RunDataCommand("retr " + file_name, stream);
}

void TIdFTP::ListDirectory(TStringList& lines, const std::string& specifier, bool details) {
  TStringStream received;
  ListDirectory(received, specifier, details);
  lines.SetText(received.DataString());
}

void TIdFTP::ListDirectory(TStream& stream, const std::string& specifier, bool details) {
  RunDataCommand(Trim((details ? "list " : "nlst ") + specifier), stream);
}

void TIdFTP::RunDataCommand(const std::string& command, TStream& stream) {
  // Refused before the data connection is prepared, so the server sees nothing of it.
  CheckArgument(command);
  abort_sent_ = false;
  if (Passive)
    RunPassive(command, stream);
  else
    RunActive(command, stream);
  // A 426 the server sends on its own is the transfer's final reply: the transfer failed, and no
  // other reply will follow. Only after our own ABOR does the abort's 226 come after it.
  if (ReadReply({225, 226, 250, 426}) == 426) {
    if (!abort_sent_) RaiseReplyError();
    ReadReply({226});
  }
}

bool TIdFTP::UsesExtendedDataCommands() const {
  // Through a proxy the family of the far end is known only from an address given as the host.
  return TIdStack::IsIPv6Literal(SocksInfo().Version == svNoSocks ? Socket().RemoteIP()
                                 : CheckedAddress().empty()       ? Host
                                                                  : CheckedAddress());
}

void TIdFTP::RunPassive(const std::string& command, TStream& stream) {
  std::string host;
  int32_t port = 0;
  if (UsesExtendedDataCommands())
    port = RequestExtendedPassive();
  else
    RequestPassive(host, port);
  WriteLine(command);
  auto owned = std::make_unique<TIdTCPClient>();
  TIdTCPClient& client = *owned;
  DataConnectionScope scope(data_connection_, std::move(owned));
  client.SetSocksInfo(SocksInfo());
  // The data moves in the blocks the control connection was set up with.
  client.SetRecvBufferSize(RecvBufferSize());
  ShareWorkEvents();
  // The data comes from the server we are logged in to: the address in the reply counts only for
  // its port, so a server cannot send the client to connect anywhere else. Through a proxy the
  // server is reached as the control connection was: by its name, or by the address its name was
  // checked at.
  client.Host = SocksInfo().Version == svNoSocks ? Socket().RemoteIP()
                : CheckedAddress().empty()       ? Host
                                                 : CheckedAddress();
  // The data connection is judged by the same rules, under the server's name.
  client.TargetPolicy = TargetPolicy;
  client.TargetName = Host;
  client.Port = port;
  client.ConnectTimeout = ConnectTimeout;
  client.ReadTimeout = ReadTimeout;
  client.OpenConnection();
  try {
    ReadReply({125, 150});
    client.ReadToStream(stream, -1, true);
  } catch (...) {
    client.CloseConnection();
    throw;
  }
  client.CloseConnection();
}

void TIdFTP::RunActive(const std::string& command, TStream& stream) {
  auto owned = std::make_unique<TIdSimpleServer>();
  TIdSimpleServer& listener = *owned;
  DataConnectionScope scope(data_connection_, std::move(owned));
  ShareWorkEvents();
  listener.SetRecvBufferSize(RecvBufferSize());
  listener.BoundIP = Socket().IP;
  // Only the server we talk to may deliver the data.
  listener.AcceptFromIP = Socket().RemoteIP();
  // A server that announced the transfer and never connects is silence like any other.
  listener.AcceptTimeout = ReadTimeout;
  listener.ReadTimeout = ReadTimeout;
  listener.StartListening();
  if (UsesExtendedDataCommands())
    SendExtendedPortCommand(listener.Socket());
  else
    SendPortCommand(listener.Socket());
  SendCommand(command, {125, 150});
  if (!listener.AcceptConnection()) {
    if (listener.AcceptTimedOut()) TIdStack::RaiseSocketFailure(WsaError::TimedOut);
    // An aborted wait holds no connection to read from: the transfer ends as if closed.
    throw EIdConnClosedGracefully(std::string(IdResourceStrings::RSConnectionClosedGracefully));
  }
  listener.ReadToStream(stream, -1, true);
}

void TIdFTP::RequestPassive(std::string& host, int32_t& port) {
  SendCommand("PASV", 227);
  const TIdPassiveAddress address = ParsePassiveReply(Trim(LastReplyLine()));
  host = address.Host;
  port = address.Port;
}

int32_t TIdFTP::RequestExtendedPassive() {
  SendCommand("EPSV", 229);
  return ParseExtendedPassiveReply(Trim(LastReplyLine()));
}

void TIdFTP::SendExtendedPortCommand(const TIdSocketHandle& handle) {
  const char* protocol = TIdStack::IsIPv6Literal(handle.IP) ? "2" : "1";
  SendCommand(
      std::string("EPRT |") + protocol + "|" + handle.IP + "|" + IntToStr(handle.Port) + "|", 200);
}

void TIdFTP::SendPortCommand(const TIdSocketHandle& handle) {
  std::string ip = handle.IP;
  for (char& c : ip)
    if (c == '.') c = ',';
  SendCommand("PORT " + ip + "," + IntToStr(handle.Port / 256) + "," + IntToStr(handle.Port % 256),
              200);
}

void TIdFTP::ShareWorkEvents() {
  if (data_connection_ == nullptr) return;
  data_connection_->OnWork = OnWork;
  data_connection_->OnWorkBegin = OnWorkBegin;
  data_connection_->OnWorkEnd = OnWorkEnd;
  data_connection_->PipeSink = PipeSink;
}
