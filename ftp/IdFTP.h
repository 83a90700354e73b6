#pragma once
// The FTP client: control connection (login, transfer type, system type, directory change, file
// size, logout, abort) and the data transfers over active (PORT) or passive (PASV) connections;
// over an IPv6 control connection the extended forms EPRT and EPSV take their place.
#include <cstdint>
#include <memory>
#include <string>

#include "rtl/Classes.h"
#include "support/IdException.h"
#include "transport/IdCommandClient.h"

class TIdSocketHandle;

enum class TIdFTPTransferType { ftBinary, ftASCII };
using enum TIdFTPTransferType;

// A command argument that would end the command line early (a CR or LF byte in a path, a user
// name, a password); refused before anything of the command is sent.
DECLARE_EXCEPTION_CLASS(EIdFTPCommandArgumentError, EIdException);

class TIdFTP : public TIdCommandClient {
 public:
  explicit TIdFTP(TComponent* owner = nullptr);
  ~TIdFTP() override;

  std::string User;
  bool Passive = false;  // data connections opened by the client (PASV) instead of the server
  // ConnectTimeout and ReadTimeout bound the data connections too; in active mode ReadTimeout is
  // also the longest wait for the server to open the data connection.
  std::string Password;
  std::string SystemTypeText;  // what the server said about its system, from the last login

  TIdFTPTransferType TransferType() const { return transfer_type_; }
  // Stores a changed value and announces it when connected; ignored while a transfer runs.
  void SetTransferType(TIdFTPTransferType value);
  void AnnounceTransferType();

  // The data connection of the transfer in progress, nullptr otherwise. It belongs to the
  // transfer, which frees it at its end.
  TIdTCPConnection* DataConnection() const { return data_connection_; }

  // Connects and reads the greeting; with login, logs in, announces the transfer type and asks
  // the system type. On any failure the connection is closed and the failure propagates.
  void ConnectAndLogin(bool login);
  void ChangeDirectory(const std::string& directory);
  // The size the server reports (a 213 reply), or -1.
  int64_t QueryFileSize(const std::string& file_name);
  // The modification time the server reports for a file ("MDTM", a 213 reply) as its 14 digits
  // YYYYMMDDhhmmss in UTC, or empty when it gives none.
  std::string QueryModifiedTime(const std::string& file_name);
  // Asks the server to start the next transfer at byte `position` ("REST"); true when it agreed
  // (350). A refusal is no failure: the next transfer then starts at the beginning.
  bool RequestRestart(int64_t position);
  // Sends "Quit" without waiting for the reply and closes; nothing when not connected.
  void Logout();
  // Sends "ABOR" (when connected) and closes the data connection of a transfer in progress.
  virtual void AbortTransfer();
  virtual void CloseDataConnection();

  // Receives a file into the stream at its position.
  void Retrieve(const std::string& file_name, TStream& stream);
  // Replaces lines with a directory listing (details: "list", otherwise "nlst"); unchanged on
  // failure.
  void ListDirectory(TStringList& lines, const std::string& specifier, bool details);
  // The same listing, its bytes written into the stream as they arrive.
  void ListDirectory(TStream& stream, const std::string& specifier, bool details);
  // One data exchange: data connection, command, data until the server closes, final reply.
  void RunDataCommand(const std::string& command, TStream& stream);
  // Sends PASV and returns the address and port that the server named.
  void RequestPassive(std::string& host, int32_t& port);
  // Sends the PORT line for the address and port that the handle holds.
  void SendPortCommand(const TIdSocketHandle& handle);
  // Sends EPSV and returns the port of the reply, which names no address.
  int32_t RequestExtendedPassive();
  // Sends the EPRT line for the address (either family) and port that the handle holds.
  void SendExtendedPortCommand(const TIdSocketHandle& handle);
  // True when the data connections are negotiated with EPSV and EPRT: the control connection
  // goes to an IPv6 address. Over IPv4, PASV and PORT stay, which every server knows.
  bool UsesExtendedDataCommands() const;
  // Makes the data connection raise this component's work handlers and use its pipe sink.
  void ShareWorkEvents();

  // Every line goes out through here; a line holding CR or LF is refused.
  void WriteLine(const std::string& text) override;

 private:
  void RunPassive(const std::string& command, TStream& stream);
  void RunActive(const std::string& command, TStream& stream);

  TIdFTPTransferType transfer_type_ = ftBinary;
  TIdTCPConnection* data_connection_ = nullptr;  // owned by the running transfer
  bool abort_sent_ = false;                      // ABOR went out during the running transfer
};
