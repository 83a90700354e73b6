#pragma once
// The exception tree of the protocol components. Group classes are never raised themselves; they
// let a handler catch a whole family.
#include <cstdint>
#include <string>

#include "rtl/Exception.h"

DECLARE_EXCEPTION_CLASS(EIdException, Exception);
DECLARE_EXCEPTION_CLASS(EIdAlreadyConnected, EIdException);
DECLARE_EXCEPTION_CLASS(EIdSilentException, EIdException);
DECLARE_EXCEPTION_CLASS(EIdConnClosedGracefully, EIdSilentException);
DECLARE_EXCEPTION_CLASS(EIdInvalidSocket, EIdException);
DECLARE_EXCEPTION_CLASS(EIdFailedToRetreiveTimeZoneInfo, EIdException);
DECLARE_EXCEPTION_CLASS(EIdStackError, EIdException);
DECLARE_EXCEPTION_CLASS(EIdStackInitializationFailed, EIdStackError);
DECLARE_EXCEPTION_CLASS(EIdStackSetSizeExceeded, EIdStackError);
// The socket library could not be loaded ("%s could not be loaded.").
DECLARE_EXCEPTION_CLASS(EIdStackLibraryNotLoaded, EIdException);
DECLARE_EXCEPTION_CLASS(EIdSocketHandleError, EIdException);
DECLARE_EXCEPTION_CLASS(EIdCouldNotBindSocket, EIdSocketHandleError);
DECLARE_EXCEPTION_CLASS(EIdTCPConnectionError, EIdException);
DECLARE_EXCEPTION_CLASS(EIdObjectTypeNotSupported, EIdTCPConnectionError);
DECLARE_EXCEPTION_CLASS(EIdNotEnoughDataInBuffer, EIdTCPConnectionError);
DECLARE_EXCEPTION_CLASS(EIdInterceptPropIsNil, EIdTCPConnectionError);
DECLARE_EXCEPTION_CLASS(EIdInterceptPropInvalid, EIdTCPConnectionError);
DECLARE_EXCEPTION_CLASS(EIdNoDataToRead, EIdTCPConnectionError);
// A secure channel that could not be made or kept: the handshake, the peer's certificate, or the
// TLS library itself.
DECLARE_EXCEPTION_CLASS(EIdTLSError, EIdException);
// The platform's keyed hash (HMAC) could not be loaded or did not work.
DECLARE_EXCEPTION_CLASS(EIdHmacError, EIdException);
DECLARE_EXCEPTION_CLASS(EIdSocksError, EIdException);
DECLARE_EXCEPTION_CLASS(EIdSocksRequestFailed, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksRequestServerFailed, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksRequestIdentFailed, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksUnknownError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksServerRespondError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksAuthMethodError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksAuthError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksServerGeneralError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksServerPermissionError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksServerNetUnreachableError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksServerHostUnreachableError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksServerConnectionRefusedError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksServerTTLExpiredError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksServerCommandError, EIdSocksError);
DECLARE_EXCEPTION_CLASS(EIdSocksServerAddressError, EIdSocksError);
// SOCKS settings whose request does not fit the protocol's length fields (or that hold a NUL
// where the request ends a field with one); refused before anything is sent.
DECLARE_EXCEPTION_CLASS(EIdSocksSettingsError, EIdSocksError);

// A protocol reply that was not among the expected ones; carries its numeric code.
class EIdProtocolReplyError : public EIdException {
 public:
  EIdProtocolReplyError(int32_t reply_code, std::string text)
      : EIdException(std::move(text)), ReplyCode(reply_code) {}
  const char* ClassName() const override { return "EIdProtocolReplyError"; }
  int32_t ReplyCode;
};

// A target that the client's target policy does not allow; raised before anything is connected
// to it. The message is for the person who asked; `Rule` names the setting that refused it, for
// the administrator's log.
class EIdTargetRefused : public EIdException {
 public:
  EIdTargetRefused(std::string text, std::string rule)
      : EIdException(std::move(text)), Rule(std::move(rule)) {}
  const char* ClassName() const override { return "EIdTargetRefused"; }
  std::string Rule;
};

// A failed socket call; carries the Windows Sockets error number.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int32_t error_number, std::string text)
      : EIdException(std::move(text)), ErrorNumber(error_number) {}
  const char* ClassName() const override { return "EIdSocketError"; }
  int32_t ErrorNumber;
};
