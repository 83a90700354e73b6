/*
 * Checks the exception classes as calling code meets them: by class name, exact message, family
 * and carried number. A table of raising functions covers the classes one by one, with GroupOf
 * sorting each caught object into a family by dynamic_cast. Socket failures go through
 * TIdStack::RaiseSocketFailure, so the tests see both the class it throws and the text it finds
 * for the number. Expected messages are mostly written out as literals, so an edited resource
 * string makes a test fail.
 */
#include "support/IdException.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"
#include "sockets/IdStack.h"
#include "support/IdResourceStrings.h"

namespace {

using namespace std::string_literals;
using namespace IdResourceStrings;

// The exception families that a handler can catch as one. None stands for a class outside all
// five; a new family needs an entry here and a check in GroupOf.
enum class Group { None, Silent, Stack, SocketHandle, TCPConnection, Socks };

// One row of the table: calling `raise` must throw, and the other fields describe the exception
// expected from it.
struct RaisedCase {
  std::function<void()> raise;
  std::string class_name;
  std::string message;
  Group group;
};

// Wraps a throw of T in a function, so that the table can hold many exception types in one field.
// Only the view is captured, so the text must outlive the returned function, as the resource
// strings do.
template <typename T>
std::function<void()> Raise(std::string_view text) {
  return [text] { throw T(std::string(text)); };
}

// Finds the family through the class hierarchy instead of the name. The pointer form of
// dynamic_cast gives null for a class outside the family, where the reference form would throw.
Group GroupOf(const EIdException& e) {
  std::vector<Group> found;
  if (dynamic_cast<const EIdSilentException*>(&e)) found.push_back(Group::Silent);
  if (dynamic_cast<const EIdStackError*>(&e)) found.push_back(Group::Stack);
  if (dynamic_cast<const EIdSocketHandleError*>(&e)) found.push_back(Group::SocketHandle);
  if (dynamic_cast<const EIdTCPConnectionError*>(&e)) found.push_back(Group::TCPConnection);
  if (dynamic_cast<const EIdSocksError*>(&e)) found.push_back(Group::Socks);
  // The families are meant to be separate, since a class in two of them would be caught by
  // whichever handler came first. The failure is recorded and the first match still returned, so
  // the remaining checks go on.
  if (found.size() > 1) ADD_FAILURE() << e.ClassName() << " is in more than one group";
  return found.empty() ? Group::None : found[0];
}

TEST(IdExceptionTest, EveryRaisedClassHasItsGroupAndExactMessage) {
  // The group cannot be guessed from the name: EIdStackLibraryNotLoaded is not in the Stack family
  // and EIdInvalidSocket is in none. Classes that need more than a plain text have a lambda of
  // their own: one formats the library name into the message, one passes a reply code, and the
  // last goes through RaiseSocketFailure.
  const RaisedCase cases[] = {
      {Raise<EIdAlreadyConnected>(RSAlreadyConnected), "EIdAlreadyConnected", "Already connected.",
       Group::None},
      {Raise<EIdInvalidSocket>(RSCannotAllocateSocket), "EIdInvalidSocket",
       "Cannot allocate socket.", Group::None},
      {Raise<EIdCouldNotBindSocket>(RSCouldNotBindSocket), "EIdCouldNotBindSocket",
       "Could not bind socket. Address and port are already in use.", Group::SocketHandle},
      {Raise<EIdConnClosedGracefully>(RSConnectionClosedGracefully), "EIdConnClosedGracefully",
       "Connection Closed Gracefully.", Group::Silent},
      {Raise<EIdNotEnoughDataInBuffer>(RSNotEnoughDataInBuffer), "EIdNotEnoughDataInBuffer",
       "Not enough data in buffer.", Group::TCPConnection},
      {Raise<EIdNoDataToRead>(RSNoDataToRead), "EIdNoDataToRead", "No data to read.",
       Group::TCPConnection},
      {Raise<EIdInterceptPropIsNil>(RSInterceptPropIsNil), "EIdInterceptPropIsNil",
       "InterceptEnabled cannot be set to true when Intercept is nil.", Group::TCPConnection},
      {Raise<EIdInterceptPropInvalid>(RSInterceptPropInvalid), "EIdInterceptPropInvalid",
       "Intercept value is not valid", Group::TCPConnection},
      {Raise<EIdObjectTypeNotSupported>(RSObjectTypeNotSupported), "EIdObjectTypeNotSupported",
       "Object type not supported.", Group::TCPConnection},
      {Raise<EIdFailedToRetreiveTimeZoneInfo>(RSFailedTimeZoneInfo),
       "EIdFailedToRetreiveTimeZoneInfo", "Failed attempting to retrieve time zone information.",
       Group::None},
      {Raise<EIdStackSetSizeExceeded>(RSSetSizeExceeded), "EIdStackSetSizeExceeded",
       "Set Size Exceeded.", Group::Stack},
      {Raise<EIdStackInitializationFailed>(RSStackInitializationFailed),
       "EIdStackInitializationFailed", std::string(RSStackInitializationFailed), Group::Stack},
      {[] { throw EIdStackLibraryNotLoaded(Format(RSStackLibraryNotLoaded, "libc.so.6")); },
       "EIdStackLibraryNotLoaded", "libc.so.6 could not be loaded.", Group::None},
      {Raise<EIdSocksRequestFailed>(RSSocksRequestFailed), "EIdSocksRequestFailed",
       "Request rejected or failed.", Group::Socks},
      {Raise<EIdSocksRequestServerFailed>(RSSocksRequestServerFailed),
       "EIdSocksRequestServerFailed", "Request rejected because SOCKS server cannot connect.",
       Group::Socks},
      {Raise<EIdSocksRequestIdentFailed>(RSSocksRequestIdentFailed), "EIdSocksRequestIdentFailed",
       "Request rejected because the client program and identd report different user-ids.",
       Group::Socks},
      {Raise<EIdSocksUnknownError>(RSSocksUnknownError), "EIdSocksUnknownError",
       "Unknown socks error.", Group::Socks},
      {Raise<EIdSocksServerRespondError>(RSSocksServerRespondError), "EIdSocksServerRespondError",
       "Socks server did not respond.", Group::Socks},
      {Raise<EIdSocksAuthMethodError>(RSSocksAuthMethodError), "EIdSocksAuthMethodError",
       "Invalid socks authentication method.", Group::Socks},
      {Raise<EIdSocksAuthError>(RSSocksAuthError), "EIdSocksAuthError",
       "Authentication error to socks server.", Group::Socks},
      {Raise<EIdSocksServerGeneralError>(RSSocksServerGeneralError), "EIdSocksServerGeneralError",
       "General SOCKS server failure.", Group::Socks},
      {Raise<EIdSocksServerPermissionError>(RSSocksServerPermissionError),
       "EIdSocksServerPermissionError", "Connection not allowed by ruleset.", Group::Socks},
      {Raise<EIdSocksServerNetUnreachableError>(RSSocksServerNetUnreachableError),
       "EIdSocksServerNetUnreachableError", "Network unreachable.", Group::Socks},
      {Raise<EIdSocksServerHostUnreachableError>(RSSocksServerHostUnreachableError),
       "EIdSocksServerHostUnreachableError", "Host unreachable.", Group::Socks},
      {Raise<EIdSocksServerConnectionRefusedError>(RSSocksServerConnectionRefusedError),
       "EIdSocksServerConnectionRefusedError", "Connection refused.", Group::Socks},
      {Raise<EIdSocksServerTTLExpiredError>(RSSocksServerTTLExpiredError),
       "EIdSocksServerTTLExpiredError", "TTL expired.", Group::Socks},
      {Raise<EIdSocksServerCommandError>(RSSocksServerCommandError), "EIdSocksServerCommandError",
       "Command not supported.", Group::Socks},
      {Raise<EIdSocksServerAddressError>(RSSocksServerAddressError), "EIdSocksServerAddressError",
       "Address type not supported.", Group::Socks},
      {[] { throw EIdProtocolReplyError(550, "550 No such file."); }, "EIdProtocolReplyError",
       "550 No such file.", Group::None},
      {[] { TIdStack::RaiseSocketFailure(10061); }, "EIdSocketError",
       "Socket Error # 10061\r\nConnection refused.", Group::None},
  };
  for (const auto& c : cases) {
    // Adds the class name to any failure below, as the checks are the same for each row.
    SCOPED_TRACE(c.class_name);
    try {
      c.raise();
      // Reached only when raise() returned normally. An exception that is no EIdException would
      // pass this catch and leave the test.
      ADD_FAILURE() << "nothing raised";
    } catch (const EIdException& e) {
      EXPECT_STREQ(e.ClassName(), c.class_name.c_str());
      EXPECT_EQ(e.Message(), c.message);
      // what() must agree with Message(), so that code knowing only std::exception reports the
      // same text.
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(GroupOf(e), c.group);
      // Code that handles the general Exception base must be able to catch these classes as well.
      EXPECT_NE(dynamic_cast<const Exception*>(&e), nullptr);
    }
  }
}

TEST(IdExceptionTest, GroupHandlersCatchTheirFamilies) {
  // Throws the derived class and catches the family, as a caller does that wants to ignore orderly
  // closes. Another type would escape from the lambda and fail the test.
  auto caught_by_silent = [] {
    try {
      throw EIdConnClosedGracefully(std::string(RSConnectionClosedGracefully));
    } catch (const EIdSilentException&) {
      return true;
    }
  };
  EXPECT_TRUE(caught_by_silent());
  // A bind failure other than "address in use" is a plain socket error, outside the
  // socket-handle family.
  auto handled_as = [](const std::function<void()>& raise) -> std::string {
    // The first matching handler wins, so the general EIdException has to stand last; further up
    // it would hide the two specific ones. The returned word names the handler that was reached,
    // and "none" means that nothing was thrown.
    try {
      raise();
    } catch (const EIdSocketHandleError&) {
      return "handle";
    } catch (const EIdSocketError& e) {
      return "socket " + std::to_string(e.ErrorNumber);
    } catch (const EIdException&) {
      return "other";
    }
    return "none";
  };
  EXPECT_EQ(handled_as(Raise<EIdCouldNotBindSocket>(RSCouldNotBindSocket)), "handle");
  // 10049 is "Cannot assign requested address.", which can also come from a bind. It must arrive
  // as EIdSocketError with its number and not as a socket-handle error.
  EXPECT_EQ(handled_as([] { TIdStack::RaiseSocketFailure(10049); }), "socket 10049");
  // A graceful close is neither kind of socket error, so only the general handler takes it.
  EXPECT_EQ(handled_as(Raise<EIdConnClosedGracefully>(RSConnectionClosedGracefully)), "other");
}

TEST(IdExceptionTest, NumberCarryingClassesKeepTheirNumbers) {
  try {
    // The unusual code and short text show that both are kept as given: the number is not checked
    // against a range and does not appear in the message.
    throw EIdProtocolReplyError(-7, "x");
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.ReplyCode, -7);
    EXPECT_EQ(e.Message(), "x");
  }
  try {
    TIdStack::RaiseSocketFailure(11001);
  } catch (const EIdSocketError& e) {
    // The number stays available as a field, so callers need not parse it out of the message.
    EXPECT_EQ(e.ErrorNumber, 11001);
    EXPECT_EQ(e.Message(), "Socket Error # 11001\r\n");  // no text: the second line is empty
  }
}

// The message a socket failure of `number` is raised with.
std::string RaisedMessage(int number) {
  try {
    TIdStack::RaiseSocketFailure(number);
  } catch (const EIdSocketError& e) {
    // Checked here, so that each number in the test below is also confirmed as a field, besides
    // its text.
    EXPECT_EQ(e.ErrorNumber, number);
    return e.Message();
  }
}

// The specified text of each Windows Sockets number, against what a failure of that number is
// raised with.
TEST(IdExceptionTest, SocketFailuresAreRaisedWithTheTextOfTheirNumber) {
  struct Case {
    int number;
    std::string text;
  };
  // Texts must match to the last character: 10035 ends with a space and 10066 has no full stop.
  // The numbers have gaps, for example between 10004 and 10009, and the second loop below covers
  // numbers from them.
  const Case cases[] = {
      {10004, "Interrupted system call."},
      {10009, "Bad file number."},
      {10013, "Access denied."},
      {10014, "Bad address."},
      {10022, "Invalid argument."},
      {10024, "Too many open files."},
      {10035, "Operation would block. "},
      {10036, "Operation now in progress."},
      {10037, "Operation already in progress."},
      {10038, "Socket operation on non-socket."},
      {10039, "Destination address required."},
      {10040, "Message too long."},
      {10041, "Protocol wrong type for socket."},
      {10042, "Bad protocol option."},
      {10043, "Protocol not supported."},
      {10044, "Socket type not supported."},
      {10045, "Operation not supported on socket."},
      {10046, "Protocol family not supported."},
      {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."},
      {10049, "Cannot assign requested address."},
      {10050, "Network is down."},
      {10051, "Network is unreachable."},
      {10052, "Net dropped connection or reset."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10055, "No buffer space available."},
      {10056, "Socket is already connected."},
      {10057, "Socket is not connected."},
      {10058, "Cannot send or receive after socket is closed."},
      {10059, "Too many references, cannot splice."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10062, "Too many levels of symbolic links."},
      {10063, "File name too long."},
      {10064, "Host is down."},
      {10065, "No route to host."},
      {10066, "Directory not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // For 10013 the expected message is "Socket Error # 10013", CR LF, "Access denied."
    EXPECT_EQ(RaisedMessage(c.number),
              "Socket Error # " + std::to_string(c.number) + "\r\n" + c.text);
  }
  // Numbers without a text, inside and outside the range, give an empty second line; so do the
  // resolver's, whose words are the error log's only.
  for (int number : {10005, 10008, 10010, 10012, 10015, 10021, 10023, 10025, 10034, 10003, 10067,
                     11001, 11002, 11003, 11004, 0, -1}) {
    // The line break stays even without a text, so -1 gives "Socket Error # -1" followed by CR LF
    // and nothing else.
    SCOPED_TRACE(number);
    EXPECT_EQ(RaisedMessage(number), "Socket Error # " + std::to_string(number) + "\r\n");
  }
}

TEST(IdExceptionTest, StatusAndOtherTextsAreExact) {
  // These are the raw templates, with %s and %d not yet filled in. Their placeholders must suit
  // the arguments passed at formatting: RSSocketError takes the number first and the text second,
  // which gives the two-line messages tested above.
  const std::pair<std::string_view, std::string> cases[] = {
      {RSStatusResolving, "Resolving hostname %s."},
      {RSStatusConnecting, "Connecting to %s."},
      {RSStatusConnected, "Connected."},
      {RSStatusDisconnecting, "Disconnecting from %s."},
      {RSStatusDisconnected, "Not connected."},
      {RSStatusText, "%s"},
      {RSHTTPChunkStarted, "Chunk Started"},
      {RSFTPUnknownHost, "Unknown"},
      {RSSocketError, "Socket Error # %d\r\n%s"},
      {RSStackLibraryNotLoaded, "%s could not be loaded."},
  };
  // The comparison is by content, and a failure prints both texts, so the entry can be found
  // without a trace.
  for (const auto& [entry, text] : cases) EXPECT_EQ(entry, text);
}

}  // namespace
