#pragma once
#include <cstdint>
#include <string>

#include "quarvel.h"

namespace quarvel {

// Engine error codes. Below 10000000 a code is an errno value passed through.
// Numbers are never reused.
enum ErrorCode : int32_t {
    kErrorNone = 0,
    kErrorLibraryNotInit = 10000001,

    kErrorInvalidTask = QUARVEL_ERROR_INVALID_TASK,
    kErrorInvalidDataSource = 10001002,
    kErrorNoUrlSpecified = 10001003,
    kErrorOpenConfigFileFailed = 10001004,
    kErrorInvalidConfigFile = QUARVEL_ERROR_INVALID_CONFIG_FILE,
    kErrorOpenDataFileFailed = 10001006,
    kErrorOpenFileFailed = 10001007,
    kErrorReadFileFailed = 10001008,
    kErrorWriteFileFailed = 10001009,
    kErrorBufferOverflow = 10001010,
    kErrorInvalidUrl = QUARVEL_ERROR_INVALID_URL,
    kErrorResolveDnsFailed = 10001012,
    kErrorNotSupportedProtocol = 10001013,
    kErrorFileSizeNotMatch = QUARVEL_ERROR_FILE_SIZE_NOT_MATCH,
    kErrorRenameTemporaryFileFailed = 10001015,
    kErrorInvalidServerResponse = 10001016,
    kErrorConnectTimeout = 10001017,
    kErrorSendDataTimeout = 10001018,
    kErrorReceiveDataTimeout = 10001019,

    kErrorInitNetworkFailed = QUARVEL_ERROR_INIT_NETWORK_FAILED,
    kErrorConnectServerFail = 10002002,
    kErrorSendDataFailed = 10002003,
    kErrorReceiveDataFailed = 10002004,
    kErrorBindFailed = 10002005,
    kErrorAcceptFailed = 10002006,
    kErrorListenFailed = 10002007,
    kErrorGetLocalIpFailed = 10002008,
    kErrorConnectionClosed = 10002009,
    kErrorConnectionReset = 10002010,
    kErrorNetworkDown = 10002011,

    kErrorInvalidHttpResponseHead = 10003001,
    kErrorInvalidHttpChunkedResponse = 10003002,
    kErrorInvalidHttpResponseCode = 10003003,
    kErrorHttpRedirection3xx = 10003004,
    kErrorHttpClientError4xx = 10003005,
    kErrorHttpServerError5xx = 10003006,
    kErrorHttpPartialContentNotSupported = 10003007,
    kErrorHttpRedirectExceedMaxTimes = 10003008,
    kErrorHttpNotModified = 10003009,  // has no name: its text is "UNKNOWN_ERROR"

    kErrorFtpRecvResponseLineFailed = 10004001,
    kErrorInvalidFtpResponse = 10004002,
    kErrorRecvWelcomeMsgFailed = 10004003,
    kErrorFtpPwdCommandFailed = 10004004,
    kErrorFtpCwdCommandFailed = 10004005,
    kErrorFtpUserCommandFailed = 10004006,
    kErrorFtpPassCommandFailed = 10004007,
    kErrorFtpSizeCommandFailed = 10004008,
    kErrorFtpPasvCommandFailed = 10004009,
    kErrorFtpListCommandFailed = 10004010,
    kErrorFtpRestCommandFailed = 10004011,
    kErrorFtpTypeCommandFailed = 10004012,
    kErrorFtpPortCommandFailed = 10004013,
    kErrorFtpRetrCommandFailed = 10004014,
    kErrorFtpQuitCommandFailed = 10004015,

    kErrorConnectProxyServerFailed = 10005001,
    kErrorProxyVerIncorrect = 10005002,
    kErrorInvalidHttpsResponse = 10005003,
    kErrorHttpsSendConnectCmdFailed = 10005004,
    kErrorHttpsRecvConnectRespFailed = 10005005,
    kErrorHttpsConnectCmdFailed = 10005006,
    kErrorSocks4SendConnectCmdFailed = 10005007,
    kErrorSocks4RecvConnectRespFailed = 10005008,
    kErrorSocks4ServerResp91 = 10005009,
    kErrorSocks4ServerResp92 = 10005010,
    kErrorSocks4ServerResp93 = 10005011,
    kErrorSocks4ServerRespUnknown = 10005012,
    kErrorSocks5SendMethodSelectCmdFailed = 10005013,
    kErrorSocks5RecvMethodSelectRespFailed = 10005014,
    kErrorSocks5SendAuthCmdFailed = 10005015,
    kErrorSocks5RecvAuthRespFailed = 10005016,
    kErrorSocks5SendConnectCmdFailed = 10005017,
    kErrorSocks5RecvConnectRespFailed = 10005018,
    kErrorSocks5UnsupportedMethod = 10005019,
    kErrorSocks5AuthFailed = 10005020,
    kErrorSocks5InvalidConnectRespAddressType = 10005021,
    kErrorSocks5ConnectCmdFailed = 10005022,
    kErrorProxyServerRejected = 10005023,
    kErrorProxyUnsupportedMethod = 10005024,
    kErrorProxyUnsupportedAddressType = 10005025,

    kErrorZlibInitFailed = 10006001,
    kErrorZlibInflateFailed = 10006002,

    kErrorSslSetupContextFailed = 10007001,
    kErrorSslNewSocketFailed = 10007002,
    kErrorSslNewConnectionFailed = 10007003,
    kErrorSslPostConnectionCheckFailed = 10007004,
    kErrorSslConnectFailed = 10007005,
    kErrorSslProtocolError = 10007006,
    kErrorSslAcquireCredentialsHandleFailed = 10007008,
    kErrorSslInitializeSecurityContextFailed = 10007009,
    kErrorSslQueryContextAttributesError = 10007010,
    kErrorSslIncompleteCredentials = 10007011,
    kErrorSslEncryptMessageFailed = 10007012,

    kErrorBtInvalidHttpTrackerResponse = 10008001,
    kErrorBtInvalidMessage = 10008002,
    kErrorBtInfoHashNoMatch = 10008003,
    kErrorBtConnectMyself = 10008004,
    kErrorBtPeerInUse = 10008005,
    kErrorBtInvalidTorrentFile = QUARVEL_ERROR_BT_INVALID_TORRENT_FILE,
    kErrorBtSessionTimeout = 10008007,

    kErrorUdpPunchHoleTimeout = 10009000,
};

constexpr int32_t kFirstEngineError = 10000000;

// The constant name of an engine code; "UNKNOWN_ERROR" when it has none.
const char16_t* ErrorNameOf(int32_t code);

// errno text for codes below 10000000 (empty when the system has none),
// ErrorNameOf otherwise.
std::u16string FormatErrorText(int32_t code);

}  // namespace quarvel
