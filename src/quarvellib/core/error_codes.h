/*
 * Defines the engine's error codes once, as the X-macro table QUARVEL_ERROR_TABLE, and expands it
 * twice: here into the ErrorCode enum, and in error_codes.cpp into the name array that ErrorNameOf
 * searches. Because both expansions read the same rows, adding a row gives a constant and its name
 * together. error_codes.cpp rejects at compile time any table whose numbers are not strictly
 * ascending. A few rows take their number from QUARVEL_ERROR_* macros in quarvel.h, and that
 * ordering check covers those rows as well.
 */
#pragma once
#include <cstdint>
#include <string>

#include "quarvel.h"

namespace quarvel {

// Engine error codes, one row each: the constant, its number and its name
// (the text EngineGetErrorText gives; nullptr: none, the text is then
// "UNKNOWN_ERROR"). Below 10000000 a code is an errno value passed through.
// Numbers are never reused; a number missing here (10007007, ...) is unknown.
#define QUARVEL_ERROR_TABLE(X) \
    X(kErrorLibraryNotInit, 10000001, u"LIBRARY_NOT_INIT") \
    X(kErrorInvalidTask, QUARVEL_ERROR_INVALID_TASK, u"INVALID_TASK") \
    X(kErrorInvalidDataSource, 10001002, u"INVALID_DATA_SOURCE") \
    X(kErrorNoUrlSpecified, 10001003, u"NO_URL_SPECIFIED") \
    X(kErrorOpenConfigFileFailed, 10001004, u"OPEN_CONFIG_FILE_FAILED") \
    X(kErrorInvalidConfigFile, QUARVEL_ERROR_INVALID_CONFIG_FILE, u"INVALID_CONFIG_FILE") \
    X(kErrorOpenDataFileFailed, 10001006, u"OPEN_DATA_FILE_FAILED") \
    X(kErrorOpenFileFailed, 10001007, u"OPEN_FILE_FAILED") \
    X(kErrorReadFileFailed, 10001008, u"READ_FILE_FAILED") \
    X(kErrorWriteFileFailed, 10001009, u"WRITE_FILE_FAILED") \
    X(kErrorBufferOverflow, 10001010, u"BUFFER_OVERFLOW") \
    X(kErrorInvalidUrl, QUARVEL_ERROR_INVALID_URL, u"INVALID_URL") \
    X(kErrorResolveDnsFailed, 10001012, u"RESOLVE_DNS_FAILED") \
    X(kErrorNotSupportedProtocol, 10001013, u"NOT_SUPPORTED_PROTOCOL") \
    X(kErrorFileSizeNotMatch, QUARVEL_ERROR_FILE_SIZE_NOT_MATCH, u"FILE_SIZE_NOT_MATCH") \
    X(kErrorRenameTemporaryFileFailed, 10001015, u"RENAME_TEMPORARY_FILE_FAILED") \
    X(kErrorInvalidServerResponse, 10001016, u"INVALID_SERVER_RESPONSE") \
    X(kErrorConnectTimeout, 10001017, u"CONNECT_TIMEOUT") \
    X(kErrorSendDataTimeout, 10001018, u"SEND_DATA_TIMEOUT") \
    X(kErrorReceiveDataTimeout, 10001019, u"RECEIVE_DATA_TIMEOUT") \
    X(kErrorInitNetworkFailed, QUARVEL_ERROR_INIT_NETWORK_FAILED, u"INIT_NETWORK_FAILED") \
    X(kErrorConnectServerFail, 10002002, u"CONNECT_SERVER_FAIL") \
    X(kErrorSendDataFailed, 10002003, u"SEND_DATA_FAILED") \
    X(kErrorReceiveDataFailed, 10002004, u"RECEIVE_DATA_FAILED") \
    X(kErrorBindFailed, 10002005, u"BIND_FAILED") \
    X(kErrorAcceptFailed, 10002006, u"ACCEPT_FAILED") \
    X(kErrorListenFailed, 10002007, u"LISTEN_FAILED") \
    X(kErrorGetLocalIpFailed, 10002008, u"GET_LOCAL_IP_FAILED") \
    X(kErrorConnectionClosed, 10002009, u"CONNECTION_CLOSED") \
    X(kErrorConnectionReset, 10002010, u"CONNECTION_RESET") \
    X(kErrorNetworkDown, 10002011, u"NETWORK_DOWN") \
    X(kErrorInvalidHttpResponseHead, 10003001, u"INVALID_HTTP_RESPONSE_HEAD") \
    X(kErrorInvalidHttpChunkedResponse, 10003002, u"INVALID_HTTP_CHUNKED_RESPONSE") \
    X(kErrorInvalidHttpResponseCode, 10003003, u"INVALID_HTTP_RESPONSE_CODE") \
    X(kErrorHttpRedirection3xx, 10003004, u"HTTP_REDIRECTION_3XX_ERROR") \
    X(kErrorHttpClientError4xx, 10003005, u"HTTP_CLIENT_ERROR_4XX") \
    X(kErrorHttpServerError5xx, 10003006, u"HTTP_SERVER_ERROR_5XX") \
    X(kErrorHttpPartialContentNotSupported, 10003007, u"HTTP_PARTIAL_CONTENT_NOT_SUPPORT_BY_SERVER") \
    X(kErrorHttpRedirectExceedMaxTimes, 10003008, u"HTTP_REDIRECT_EXCEED_MAX_TIMES") \
    X(kErrorHttpNotModified, 10003009, nullptr) /* no name: its text is "UNKNOWN_ERROR" */ \
    X(kErrorFtpRecvResponseLineFailed, 10004001, u"FTP_RECV_RESPONSE_LINE_FAILED") \
    X(kErrorInvalidFtpResponse, 10004002, u"INVALID_FTP_RESPONSE") \
    X(kErrorRecvWelcomeMsgFailed, 10004003, u"RECV_WELCOME_MSG_FAILED") \
    X(kErrorFtpPwdCommandFailed, 10004004, u"FTP_PWD_COMMAND_FAILED") \
    X(kErrorFtpCwdCommandFailed, 10004005, u"FTP_CWD_COMMAND_FAILED") \
    X(kErrorFtpUserCommandFailed, 10004006, u"FTP_USER_COMMAND_FAILED") \
    X(kErrorFtpPassCommandFailed, 10004007, u"FTP_PASS_COMMAND_FAILED") \
    X(kErrorFtpSizeCommandFailed, 10004008, u"FTP_SIZE_COMMAND_FAILED") \
    X(kErrorFtpPasvCommandFailed, 10004009, u"FTP_PASV_COMMAND_FAILED") \
    X(kErrorFtpListCommandFailed, 10004010, u"FTP_LIST_COMMAND_FAILED") \
    X(kErrorFtpRestCommandFailed, 10004011, u"FTP_REST_COMMAND_FAILED") \
    X(kErrorFtpTypeCommandFailed, 10004012, u"FTP_TYPE_COMMAND_FAILED") \
    X(kErrorFtpPortCommandFailed, 10004013, u"FTP_PORT_COMMAND_FAILED") \
    X(kErrorFtpRetrCommandFailed, 10004014, u"FTP_RETR_COMMAND_FAILED") \
    X(kErrorFtpQuitCommandFailed, 10004015, u"FTP_QUIT_COMMAND_FAILED") \
    X(kErrorConnectProxyServerFailed, 10005001, u"CONNECT_PROXY_SERVER_FAILED") \
    X(kErrorProxyVerIncorrect, 10005002, u"PROXY_VER_INCORRECT") \
    X(kErrorInvalidHttpsResponse, 10005003, u"INVALID_HTTPS_RESPONSE") \
    X(kErrorHttpsSendConnectCmdFailed, 10005004, u"HTTPS_SEND_CONNECT_CMD_FAILED") \
    X(kErrorHttpsRecvConnectRespFailed, 10005005, u"HTTPS_RECV_CONNECT_RESP_FAILED") \
    X(kErrorHttpsConnectCmdFailed, 10005006, u"HTTPS_CONNECT_CMD_FAILED") \
    X(kErrorSocks4SendConnectCmdFailed, 10005007, u"SOCKS4_SEND_CONNECT_CMD_FAILED") \
    X(kErrorSocks4RecvConnectRespFailed, 10005008, u"SOCKS4_RECV_CONNECT_RESP_FAILED") \
    X(kErrorSocks4ServerResp91, 10005009, u"SOCKS4_SERVER_RESP_91") \
    X(kErrorSocks4ServerResp92, 10005010, u"SOCKS4_SERVER_RESP_92") \
    X(kErrorSocks4ServerResp93, 10005011, u"SOCKS4_SERVER_RESP_93") \
    X(kErrorSocks4ServerRespUnknown, 10005012, u"SOCKS4_SERVER_RESP_UNKNOWN") \
    X(kErrorSocks5SendMethodSelectCmdFailed, 10005013, u"SOCKS5_SEND_METHOD_SELECT_CMD_FAILED") \
    X(kErrorSocks5RecvMethodSelectRespFailed, 10005014, u"SOCKS5_RECV_METHOD_SELECT_RESP_FAILED") \
    X(kErrorSocks5SendAuthCmdFailed, 10005015, u"SOCKS5_SEND_AUTH_CMD_FAILED") \
    X(kErrorSocks5RecvAuthRespFailed, 10005016, u"SOCKS5_RECV_AUTH_RESP_FAILED") \
    X(kErrorSocks5SendConnectCmdFailed, 10005017, u"SOCKS5_SEND_CONNECT_CMD_FAILED") \
    X(kErrorSocks5RecvConnectRespFailed, 10005018, u"SOCKS5_RECV_CONNECT_RESP_FAILED") \
    X(kErrorSocks5UnsupportedMethod, 10005019, u"SOCKS5_UNSUPPORTED_METHOD") \
    X(kErrorSocks5AuthFailed, 10005020, u"SOCKS5_AUTH_FAILED") \
    X(kErrorSocks5InvalidConnectRespAddressType, 10005021, u"SOCKS5_INVALID_CONNECT_RESP_ADDRESS_TYPE") \
    X(kErrorSocks5ConnectCmdFailed, 10005022, u"SOCKS5_CONNECT_CMD_FAILED") \
    X(kErrorProxyServerRejected, 10005023, u"PROXY_SERVER_REJECTED") \
    X(kErrorProxyUnsupportedMethod, 10005024, u"PROXY_UNSUPPORTED_METHOD") \
    X(kErrorProxyUnsupportedAddressType, 10005025, u"PROXY_UNSUPPORTED_ADDRESS_TYPE") \
    X(kErrorZlibInitFailed, 10006001, u"ZLIB_INIT_FAILED") \
    X(kErrorZlibInflateFailed, 10006002, u"ZLIB_INFLATE_FAILED") \
    X(kErrorSslSetupContextFailed, 10007001, u"SSL_SETUP_CONTEXT_FAILED") \
    X(kErrorSslNewSocketFailed, 10007002, u"SSL_NEW_SOCKET_FAILED") \
    X(kErrorSslNewConnectionFailed, 10007003, u"SSL_NEW_CONNECTION_FAILED") \
    X(kErrorSslPostConnectionCheckFailed, 10007004, u"SSL_POST_CONNECTION_CHECK_FAILED") \
    X(kErrorSslConnectFailed, 10007005, u"SSL_CONNECT_FAILED") \
    X(kErrorSslProtocolError, 10007006, u"SSL_PROTOCOL_ERROR") \
    X(kErrorSslAcquireCredentialsHandleFailed, 10007008, u"SSL_ACQUIRE_CREDENTIALS_HANDLE_FAILE") /* spelled so: the name is cut */ \
    X(kErrorSslInitializeSecurityContextFailed, 10007009, u"SSL_INITIALIZE_SECURITY_CONTEXT_FAILED") \
    X(kErrorSslQueryContextAttributesError, 10007010, u"SSL_QUERY_CONTEXT_ATTRIBUTES_ERROR") \
    X(kErrorSslIncompleteCredentials, 10007011, u"SSL_SEC_I_INCOMPLETE_CREDENTIALS") \
    X(kErrorSslEncryptMessageFailed, 10007012, u"SSL_ENCRYPT_MESSAGE_FAILED") \
    X(kErrorBtInvalidHttpTrackerResponse, 10008001, u"BITTORRENT_INVALID_HTTP_TRACKER_RESPONSE") \
    X(kErrorBtInvalidMessage, 10008002, u"BITTORRENT_INVALID_MESSAGE") \
    X(kErrorBtInfoHashNoMatch, 10008003, u"BITTORRENT_INFO_HASH_NO_MATCH") \
    X(kErrorBtConnectMyself, 10008004, u"BITTORRENT_CONNECT_MYSELF") \
    X(kErrorBtPeerInUse, 10008005, u"BITTORRENT_PEER_IN_USE") \
    X(kErrorBtInvalidTorrentFile, QUARVEL_ERROR_BT_INVALID_TORRENT_FILE, u"BITTORRENT_INVALID_TORRENT_FILE") \
    X(kErrorBtSessionTimeout, 10008007, u"BITTORRENT_SESSION_TIMEOUT") \
    X(kErrorUdpPunchHoleTimeout, 10009000, u"UDP_PUNCH_HOLE_TIMEOUT") \
    X(kErrorInvalidChecksum, QUARVEL_ERROR_INVALID_CHECKSUM, u"INVALID_CHECKSUM") \
    X(kErrorChecksumMismatch, QUARVEL_ERROR_CHECKSUM_MISMATCH, u"CHECKSUM_MISMATCH") \
    X(kErrorMetalinkTooLarge, QUARVEL_ERROR_METALINK_TOO_LARGE, u"METALINK_TOO_LARGE") \
    X(kErrorMetalinkTooManyFiles, QUARVEL_ERROR_METALINK_TOO_MANY_FILES, u"METALINK_TOO_MANY_FILES") \
    X(kErrorMetalinkInvalid, QUARVEL_ERROR_METALINK_INVALID, u"METALINK_INVALID") \
    X(kErrorMetalinkUnsafeName, QUARVEL_ERROR_METALINK_UNSAFE_NAME, u"METALINK_UNSAFE_NAME") \
    X(kErrorMetalinkNoSource, QUARVEL_ERROR_METALINK_NO_SOURCE, u"METALINK_NO_SOURCE")

// The int32_t base gives each constant the same width as the int32_t codes that ErrorSource stores
// and that ErrorNameOf and FormatErrorText take, so a constant passes to them unchanged. A number
// with no row, such as 10007007, is still a valid argument to those functions and simply has no
// name.
enum ErrorCode : int32_t {
    // Zero is not a table row, so ErrorNameOf(0) answers "UNKNOWN_ERROR". FormatErrorText routes 0
    // below kFirstEngineError and skips its strerrorname_np test for 0, so 0 gets the text from
    // strerror_r rather than the empty string.
    kErrorNone = 0,
// Each row becomes one enumerator, constant = number, and the name column is dropped here. A row
// whose name is nullptr, such as kErrorHttpNotModified (10003009), still gets its constant; only
// ErrorNameOf falls back to "UNKNOWN_ERROR" for it. Two rows with the same constant fail to
// compile here. Two rows with the same number compile here but trip the static_assert in
// error_codes.cpp.
#define QUARVEL_ERROR_ENUM(constant, number, name) constant = number,
    // The table's last row has no comma of its own, but every expansion of QUARVEL_ERROR_ENUM
    // appends one, so the enum ends in a trailing comma, which C++ accepts.
    QUARVEL_ERROR_TABLE(QUARVEL_ERROR_ENUM)
#undef QUARVEL_ERROR_ENUM
};

// FormatErrorText splits on this value. A code at or above it is looked up by name: 10001002 gives
// "INVALID_DATA_SOURCE", and 10007007, which has no row, gives "UNKNOWN_ERROR". A code below it,
// other than 0, is first tested with strerrorname_np, and a number glibc cannot name yields the
// empty string. Every literal number in the table lies above this value, so those codes never take
// the errno path.
constexpr int32_t kFirstEngineError = 10000000;

// The constant name of an engine code; "UNKNOWN_ERROR" when it has none.
const char16_t* ErrorNameOf(int32_t code);

// errno text for codes below 10000000 (empty when the system has none),
// ErrorNameOf otherwise.
std::u16string FormatErrorText(int32_t code);

}  // namespace quarvel
