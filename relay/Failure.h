#pragma once
// What a failed relay means for the client (the status of its page) and for the administrator
// (one line on standard error, which every CGI host puts in its error log).
#include <exception>
#include <string>
#include <string_view>

#include "support/IdException.h"

// The relay's own caps ended a fetch: a file longer than TARNWICK_MAX_SIZE (refused before its
// first byte, or cut there), or a request that took TARNWICK_MAX_TIME. Neither is a break that a
// resumption could heal.
DECLARE_EXCEPTION_CLASS(ESizeCapExceeded, EIdException);
DECLARE_EXCEPTION_CLASS(ETimeCapExceeded, EIdException);

// The kinds of failure a relay can end in. Each has one status; a new kind is one more entry in
// the table of Failure.cpp.
enum class FailureKind {
  kBadAddress,      // no usable address
  kOriginStatus,    // the HTTP origin answered with an error status: that status is passed on
  kNotFound,        // the FTP server refused the file or the directory
  kNotSatisfiable,  // the client's range lies beyond the end of the file
  kBadGateway,      // no connection, a refused login, a broken or garbage answer, nothing relayed
  kTimeout,         // the origin fell silent
  kForbidden,       // the relay's settings do not let it reach the target
};

// The status a failure answers with. `origin_code` counts only for kOriginStatus; a code no
// client could take as an error status becomes 502.
int StatusOf(FailureKind kind, int origin_code = 0);

// The kind of failure an exception from a fetch stands for: a time-out (TARNWICK_MAX_TIME's
// too), a refusal of the relay's settings (TARNWICK_MAX_SIZE's too), or a bad gateway.
FailureKind KindOf(const std::exception& e);
FailureKind KindOf(const std::exception_ptr& failure);

// A failure that only the connection can have caused: closed, reset, silent, a broken secure
// channel. Another connection may well do better.
bool IsBreak(const std::exception_ptr& failure);

// The reason written to the error log for an exception, on one line: a socket failure as
// "Connection refused. (10061)", anything else as its message.
std::string ReasonOf(const std::exception_ptr& failure);

// An address as the error log shows it: control bytes as \xHH, and the user name and password
// of an address's authority as "***".
std::string AddressForLog(std::string_view address);

// "tarnwick: <address>: <step>: <reason>" with a line end, every part made safe for one line.
std::string LogLine(std::string_view address, std::string_view step, std::string_view reason);

// A failure's reason as a visitor's page shows it: on one line, with the user name and password
// of the address masked as in the error log.
std::string ReasonForPage(std::string_view address, std::string_view reason);
