// What a failed relay answers with and what its error-log line says.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "relay/Failure.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"

namespace {

// The kind alone fixes the status, except for kOriginStatus, where the second argument carries the
// origin's own code and decides the result.
TEST(Failure, EveryKindHasItsStatus) {
  EXPECT_EQ(StatusOf(FailureKind::kBadAddress), 400);
  EXPECT_EQ(StatusOf(FailureKind::kNotFound), 404);
  EXPECT_EQ(StatusOf(FailureKind::kNotSatisfiable), 416);
  EXPECT_EQ(StatusOf(FailureKind::kBadGateway), 502);
  EXPECT_EQ(StatusOf(FailureKind::kTimeout), 504);
  EXPECT_EQ(StatusOf(FailureKind::kOriginStatus, 410), 410);
  // 599 is the highest origin status tested as passed on; 600 below falls just outside and turns
  // into 502.
  EXPECT_EQ(StatusOf(FailureKind::kOriginStatus, 599), 599);
  // Only an error status is passed on.
  EXPECT_EQ(StatusOf(FailureKind::kOriginStatus, 304), 502);
  EXPECT_EQ(StatusOf(FailureKind::kOriginStatus, 600), 502);
  // A negative number must not reach the client as a status, so it becomes 502 like any other code
  // outside the error range.
  EXPECT_EQ(StatusOf(FailureKind::kOriginStatus, -5), 502);
}

// The socket error number picks the kind: 10060 is a time-out, while 10061 and a graceful close
// both count as a bad gateway. The reason drops the "Socket Error # 10061" line and puts the
// number in brackets after the remaining text; an exception without a number keeps its message as
// it is.
TEST(Failure, ExceptionsMapToKindsAndReasons) {
  const auto timed_out = std::make_exception_ptr(
      EIdSocketError(10060, "Socket Error # 10060\r\nConnection timed out."));
  const auto refused =
      std::make_exception_ptr(EIdSocketError(10061, "Socket Error # 10061\r\nConnection refused."));
  const auto closed =
      std::make_exception_ptr(EIdConnClosedGracefully("Connection Closed Gracefully."));
  EXPECT_EQ(KindOf(timed_out), FailureKind::kTimeout);
  EXPECT_EQ(KindOf(refused), FailureKind::kBadGateway);
  EXPECT_EQ(KindOf(closed), FailureKind::kBadGateway);
  EXPECT_EQ(ReasonOf(refused), "Connection refused. (10061)");
  EXPECT_EQ(ReasonOf(closed), "Connection Closed Gracefully.");
}

// The page keeps the message table's text, which is empty for the lookup errors; the log line
// always says in words what happened.
TEST(Failure, EverySocketErrorIsLoggedWithWords) {
  struct Case {
    int number;
    std::string reason;
  } cases[] = {
      {11001, "Host not found. (11001)"},
      {11002, "Temporary failure in name resolution. (11002)"},
      {11003, "Name resolution failed for good. (11003)"},
      {11004, "The name has no address. (11004)"},
      {10061, "Connection refused. (10061)"},
      // A system error number the socket layer passed on unchanged: the system's own words.
      {EPROTO, std::string(std::strerror(EPROTO)) + " (" + std::to_string(EPROTO) + ")"},
      {10005, "Socket error without a description. (10005)"},
  };
  for (const Case& c : cases) {
    const std::string message = IdResourceStrings::SocketErrorMessage(c.number);
    // For 11001 to 11004 the message is only the number line and its line break, so the words
    // expected in the reason cannot come from the exception's text.
    if (c.number > 11000) {
      EXPECT_EQ(message, "Socket Error # " + std::to_string(c.number) + "\r\n");
    }
    EXPECT_EQ(ReasonOf(std::make_exception_ptr(EIdSocketError(c.number, message))), c.reason)
        << c.number;
  }
  // An empty reason is replaced too, so the line never ends in a bare colon.
  EXPECT_EQ(LogLine("http://h/x", "get", ""), "tarnwick: http://h/x: get: unknown failure\n");
}

// Everything up to the last @ of the host part becomes ***, so a@b@h gives ***@h, while the @ in
// the query x?a@b stays. Control bytes are written as \x and two hex digits, which keeps a line
// break in an address or reason from starting a second log line. The backslash is escaped as well,
// so text that already looks like an escape stays distinguishable. An address without a scheme
// passes through unchanged.
TEST(Failure, LogLinesStayOnOneLineAndHideCredentials) {
  struct Case {
    std::string address, step, reason, line;
  } cases[] = {
      {"http://h/x", "connect", "Connection refused. (10061)",
       "tarnwick: http://h/x: connect: Connection refused. (10061)\n"},
      {"http://user:secret@h:81/x?a@b", "get", "404 Not Found",
       "tarnwick: http://***@h:81/x?a@b: get: 404 Not Found\n"},
      {"ftp://a@b@h/f", "login", "530 no", "tarnwick: ftp://***@h/f: login: 530 no\n"},
      {"http://h/a\r\nInjected: 1\x1b[2J", "head", "bad\nreason\\",
       "tarnwick: http://h/a\\x0D\\x0AInjected: 1\\x1B[2J: head: bad\\x0Areason\\x5C\n"},
      {"lmth.x", "head", "r", "tarnwick: lmth.x: head: r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogLine(c.address, c.step, c.reason), c.line);
}

}  // namespace
