// The FTP client against a real vsftpd on loopback, over active and passive data connections.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ftp/IdFTP.h"
#include "support/PrivateNetwork.h"
#include "support/RealServers.h"
#include "support/TestUtil.h"

namespace {

using namespace testing_support;

class FtpClientWithVsftpd : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter: vsftpd on [::1] in a network of the test's own, where the data connections
  // are made with EPSV and EPRT.
  void SetUp() override {
    // The network is entered before the server starts, so that the server listens inside it.
    if (GetParam()) EnterPrivateNetwork();
    // The size is odd, so no power-of-two block size divides it and the last block is a partial
    // one.
    file_ = PatternBytes(3 * 1024 * 1024 + 17, 5);
    root_.Write("pub/data.bin", file_);
    root_.Write("pub/empty.bin", "");
    server_ = std::make_unique<VsftpdServer>(root_.Path(), GetParam());
  }
  // Members are destroyed in reverse order: the server goes before the directory it serves.
  TempDir root_;
  std::string file_;
  std::unique_ptr<VsftpdServer> server_;
};

// Gives 0 when nothing is thrown; an exception of another type passes through and fails the test.
int ReplyCodeOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const EIdProtocolReplyError& e) {
    return e.ReplyCode;
  }
  return 0;
}

TEST_P(FtpClientWithVsftpd, FilesAndListingsInBothModes) {
  for (bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TIdFTP ftp;
    ftp.Host = GetParam() ? "::1" : "127.0.0.1";  // port 21 by default
    ftp.User = "anonymous";
    ftp.Password = "tarnwick@example.com";
    ftp.Passive = passive;
    int64_t last_count = -1;
    bool from_data_connection = true;
    ftp.OnWork = [&](TComponent* sender, TWorkMode, int64_t count) {
      // The flag stays false after one wrong sender, however many right ones follow.
      from_data_connection = from_data_connection && sender == ftp.DataConnection();
      last_count = count;
    };
    ftp.ConnectAndLogin(true);
    EXPECT_EQ(ftp.UsesExtendedDataCommands(), GetParam());
    // The text is what follows the three digits of the reply code, so its leading blank stays.
    EXPECT_EQ(ftp.SystemTypeText, " UNIX Type: L8");
    EXPECT_EQ(ftp.QueryFileSize("/pub/data.bin"), static_cast<int64_t>(file_.size()));
    EXPECT_EQ(ftp.QueryFileSize("/pub/missing.bin"), -1);

    TMemoryStream stream;
    ftp.Retrieve("/pub/data.bin", stream);
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(file_.size()));
    // Comparing inside EXPECT_TRUE keeps megabytes of data out of a failure message.
    EXPECT_TRUE(std::string(stream.Memory(), static_cast<size_t>(stream.Size())) == file_);
    EXPECT_EQ(last_count, static_cast<int64_t>(file_.size()));
    EXPECT_TRUE(from_data_connection);

    TMemoryStream empty;
    ftp.Retrieve("/pub/empty.bin", empty);
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_EQ(ReplyCodeOf([&] { ftp.Retrieve("/pub/missing.bin", empty); }), 550);
    // This command also shows that the control connection survived the refused retrieval before
    // it.
    EXPECT_EQ(ReplyCodeOf([&] { ftp.ChangeDirectory("/nowhere"); }), 550);

    ftp.ChangeDirectory("/pub");
    ftp.SetTransferType(ftASCII);
    TStringList lines;
    ftp.ListDirectory(lines, "", true);
    ASSERT_EQ(lines.Count(), 2);
    // Just the end of the line is compared, because owner and date vary with the machine.
    EXPECT_TRUE(lines[0].ends_with(" data.bin")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" empty.bin")) << lines[1];
    ftp.Logout();
    EXPECT_FALSE(ftp.IsConnected());
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FtpClientWithVsftpd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The parameter false runs as "IPv4" and true as "IPv6".
                           return info.param ? "IPv6" : "IPv4";
                         });

}  // namespace
