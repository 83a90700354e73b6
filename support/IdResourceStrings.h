#pragma once
// The one table of named message texts of the protocol components: exception messages, status
// texts and the few other fixed texts. Every raise site takes its text from here.
#include <string>
#include <string_view>

namespace IdResourceStrings {

// Exceptions
inline constexpr std::string_view RSAlreadyConnected = "Already connected.";
inline constexpr std::string_view RSCannotAllocateSocket = "Cannot allocate socket.";
inline constexpr std::string_view RSCouldNotBindSocket =
    "Could not bind socket. Address and port are already in use.";
inline constexpr std::string_view RSConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr std::string_view RSNotEnoughDataInBuffer = "Not enough data in buffer.";
inline constexpr std::string_view RSNoDataToRead = "No data to read.";
inline constexpr std::string_view RSInterceptPropIsNil =
    "InterceptEnabled cannot be set to true when Intercept is nil.";
inline constexpr std::string_view RSInterceptPropInvalid = "Intercept value is not valid";
inline constexpr std::string_view RSObjectTypeNotSupported = "Object type not supported.";
inline constexpr std::string_view RSFailedTimeZoneInfo =
    "Failed attempting to retrieve time zone information.";
inline constexpr std::string_view RSSetSizeExceeded = "Set Size Exceeded.";
inline constexpr std::string_view RSStackInitializationFailed =
    "Socket layer initialisation failed.";
inline constexpr std::string_view RSStackLibraryNotLoaded = "%s could not be loaded.";
inline constexpr std::string_view RSSocketError = "Socket Error # %d\r\n%s";

// SOCKS
inline constexpr std::string_view RSSocksRequestFailed = "Request rejected or failed.";
inline constexpr std::string_view RSSocksRequestServerFailed =
    "Request rejected because SOCKS server cannot connect.";
inline constexpr std::string_view RSSocksRequestIdentFailed =
    "Request rejected because the client program and identd report different user-ids.";
inline constexpr std::string_view RSSocksUnknownError = "Unknown socks error.";
inline constexpr std::string_view RSSocksServerRespondError = "Socks server did not respond.";
inline constexpr std::string_view RSSocksAuthMethodError = "Invalid socks authentication method.";
inline constexpr std::string_view RSSocksAuthError = "Authentication error to socks server.";
inline constexpr std::string_view RSSocksServerGeneralError = "General SOCKS server failure.";
inline constexpr std::string_view RSSocksServerPermissionError =
    "Connection not allowed by ruleset.";
inline constexpr std::string_view RSSocksServerNetUnreachableError = "Network unreachable.";
inline constexpr std::string_view RSSocksServerHostUnreachableError = "Host unreachable.";
inline constexpr std::string_view RSSocksServerConnectionRefusedError = "Connection refused.";
inline constexpr std::string_view RSSocksServerTTLExpiredError = "TTL expired.";
inline constexpr std::string_view RSSocksServerCommandError = "Command not supported.";
inline constexpr std::string_view RSSocksServerAddressError = "Address type not supported.";
inline constexpr std::string_view RSSocksSettingsError =
    "Socks settings do not fit in a socks request.";

// TLS: what went wrong, in words a person can act on; the details are the TLS library's own.
inline constexpr std::string_view RSTLSLibraryNotLoaded = "TLS: %s could not be loaded.";
inline constexpr std::string_view RSHmacLibraryNotLoaded = "HMAC: %s could not be loaded.";
inline constexpr std::string_view RSHmacFailed = "HMAC: %s failed.";
inline constexpr std::string_view RSTLSSetupFailed = "TLS: setup failed: %s";
inline constexpr std::string_view RSTLSTrustFileNotLoaded =
    "TLS: trusted certificates not loaded: %s";
inline constexpr std::string_view RSTLSNoPeerName =
    "TLS: no host name to check the certificate against.";
inline constexpr std::string_view RSTLSVerifyFailed = "TLS: certificate verify failed: %s";
inline constexpr std::string_view RSTLSHandshakeFailed = "TLS: handshake failed: %s";
inline constexpr std::string_view RSTLSHandshakeClosed =
    "TLS: handshake failed: the server closed the connection";
inline constexpr std::string_view RSTLSConnectionFailed = "TLS: connection failed: %s";

// Target policy
inline constexpr std::string_view RSTargetRefused = "Forbidden by the relay's settings";

// Status texts, in the order of TIdStatus
inline constexpr std::string_view RSStatusResolving = "Resolving hostname %s.";
inline constexpr std::string_view RSStatusConnecting = "Connecting to %s.";
inline constexpr std::string_view RSStatusConnected = "Connected.";
inline constexpr std::string_view RSStatusDisconnecting = "Disconnecting from %s.";
inline constexpr std::string_view RSStatusDisconnected = "Not connected.";
inline constexpr std::string_view RSStatusText = "%s";

// Other texts
inline constexpr std::string_view RSHTTPChunkStarted = "Chunk Started";
inline constexpr std::string_view RSFTPUnknownHost = "Unknown";
inline constexpr std::string_view RSFTPLineBreakInArgument = "Command argument holds a line break.";
inline constexpr std::string_view RSFTPInvalidAddressField = "'%s' is not a valid address byte";
inline constexpr std::string_view RSFTPInvalidExtendedPassive =
    "'%s' is not a valid extended passive reply";

// The text of a Windows Sockets error number; empty for a number without one.
std::string_view SocketErrorText(int error_number);
// Words for the resolver's failures (11001 to 11004), which the socket error texts leave empty as
// Windows Sockets does, so that their messages stay as they are: for the error log only. Empty
// for any other number.
std::string_view ResolverErrorText(int error_number);
// "Socket Error # %d\r\n%s" filled with the number and its text.
std::string SocketErrorMessage(int error_number);

}  // namespace IdResourceStrings
