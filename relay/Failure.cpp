#include "relay/Failure.h"

#include <cstring>

#include "relay/Escapes.h"
#include "relay/Pages.h"
#include "relay/UserInfo.h"
#include "rtl/Exception.h"
#include "sockets/IdStack.h"
#include "support/IdException.h"
#include "support/IdResourceStrings.h"

namespace {

struct KindStatus {
  FailureKind kind;
  int status;
};
constexpr KindStatus kStatuses[] = {
    {FailureKind::kBadAddress, 400},     {FailureKind::kNotFound, 404},
    {FailureKind::kNotSatisfiable, 416}, {FailureKind::kBadGateway, 502},
    {FailureKind::kTimeout, 504},        {FailureKind::kForbidden, 403},
};

std::string SocketReason(int number, std::string text) {
  // The page keeps the message's empty text; the log is for an administrator, who needs to know
  // what happened.
  if (text.empty()) text = IdResourceStrings::ResolverErrorText(number);
  // Any other number without a text is the system's own error number, passed on unchanged: the
  // system has words for it.
  if (text.empty() && number > 0 && number < 10000) text = std::strerror(number);
  if (text.empty()) text = "Socket error without a description.";
  return text + " (" + std::to_string(number) + ")";
}

}  // namespace

int StatusOf(FailureKind kind, int origin_code) {
  if (kind == FailureKind::kOriginStatus)
    return origin_code >= 400 && origin_code <= 599 ? origin_code : 502;
  for (const KindStatus& k : kStatuses)
    if (k.kind == kind) return k.status;
  return 502;
}

FailureKind KindOf(const std::exception& e) {
  if (dynamic_cast<const EIdTargetRefused*>(&e) != nullptr ||
      dynamic_cast<const ESizeCapExceeded*>(&e) != nullptr)
    return FailureKind::kForbidden;
  if (dynamic_cast<const ETimeCapExceeded*>(&e) != nullptr) return FailureKind::kTimeout;
  if (const auto* socket = dynamic_cast<const EIdSocketError*>(&e))
    if (socket->ErrorNumber == WsaError::TimedOut) return FailureKind::kTimeout;
  return FailureKind::kBadGateway;
}

FailureKind KindOf(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return KindOf(e);
  } catch (...) {
  }
  return FailureKind::kBadGateway;
}

bool IsBreak(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const EIdConnClosedGracefully&) {
    return true;
  } catch (const EIdSocketError&) {
    return true;
  } catch (const EIdTLSError&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string ReasonOf(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const EIdSocketError& e) {
    // "Socket Error # 10061\r\nConnection refused." reads better the other way round.
    const std::string& message = e.Message();
    const size_t line_end = message.find("\r\n");
    return SocketReason(e.ErrorNumber,
                        line_end == std::string::npos ? message : message.substr(line_end + 2));
  } catch (const EIdTargetRefused& e) {
    // The administrator reads which setting refused it.
    return e.Message() + " (" + e.Rule + ")";
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

std::string AddressForLog(std::string_view address) {
  return EscapeForLog(MaskUserInfo(address, TMaskedPart::kAll));
}

namespace {

// A server may repeat the user name or password in its answer: neither the log nor a page shows
// them. (One of fewer than four bytes would also match pieces of ordinary words, and is left as
// it is.)
std::string WithoutSecrets(std::string_view address, std::string_view text) {
  std::string said(text);
  if (const auto credentials = SplitUserInfo(address).credentials) {
    for (const std::string* secret : {&credentials->user, &credentials->password}) {
      if (secret->size() < 4) continue;
      for (size_t at = said.find(*secret); at != std::string::npos; at = said.find(*secret, at + 3))
        said.replace(at, secret->size(), "***");
    }
  }
  return said;
}

}  // namespace

std::string LogLine(std::string_view address, std::string_view step, std::string_view reason) {
  // A line without a reason would tell the administrator nothing.
  const std::string said =
      WithoutSecrets(address, reason.empty() ? std::string_view("unknown failure") : reason);
  return "tarnwick: " + AddressForLog(address) + ": " + EscapeForLog(step) + ": " +
         EscapeForLog(said) + "\n";
}

std::string ReasonForPage(std::string_view address, std::string_view reason) {
  return EscapeForLog(WithoutSecrets(address, reason));
}
