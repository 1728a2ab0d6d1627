#pragma once
#include <cstdint>
#include <string>

#include "core/thread.h"

namespace quarvel {

// Engine-wide settings, created on first use and alive for the whole
// process. Every access takes the lock; readers get copies.
class EngineSettings {
public:
    static constexpr const char* kDefaultUserAgent = "Mozilla/4.0 (compatible; MSIE 7.0)";
    static constexpr const char* kDefaultFtpUser = "anonymous";
    static constexpr const char* kDefaultFtpPassword = "pellago@example.invalid";
    static constexpr int32_t kDefaultRetryTimes = 10;
    static constexpr int32_t kDefaultRetryInterval = 5;
    // Seconds a connection may wait for its connect, or for any byte once
    // connected, before the attempt fails with a time-out.
    static constexpr int32_t kDefaultTimeout = 180;
    static constexpr int64_t kDefaultWriteCache = 8388608;
    static constexpr int64_t kMinimumWriteCache = 1048576;

    static EngineSettings& Instance();

    void SetUserAgent(const std::string& value);
    void SetFtpUser(const std::string& value);
    void SetFtpPassword(const std::string& value);
    void SetRetryTimes(int32_t value);
    void SetRetryInterval(int32_t seconds);
    void SetTimeout(int32_t seconds);
    void SetMaxDownloadRate(int32_t bytesPerSecond);
    void SetMaxUploadRate(int32_t bytesPerSecond);
    void SetWriteCacheSize(int64_t bytes);
    // Server certificate checking for TLS: an extra CA file, or off.
    void SetCaFile(const std::string& path);
    void SetVerifyPeer(bool verify);

    std::string UserAgent();
    std::string FtpUser();
    std::string FtpPassword();
    int32_t RetryTimes();
    int32_t RetryInterval();
    int32_t Timeout();
    int64_t MaxDownloadRate();
    int64_t MaxUploadRate();
    int64_t WriteCacheSize();
    std::string CaFile();
    bool VerifyPeer();

    // Back to the defaults (tests).
    void ResetForTest();

private:
    EngineSettings() { ResetForTest(); }

    CriticalSection m_lock;
    std::string m_strUserAgent;
    std::string m_strFtpUser;
    std::string m_strFtpPassword;
    int32_t m_nRetryTimes;
    int32_t m_nRetryInterval;
    int32_t m_nTimeout;
    int64_t m_nMaxDownloadRate;
    int64_t m_nMaxUploadRate;
    int64_t m_nWriteCacheSize;
    std::string m_strCaFile;
    bool m_bVerifyPeer;
};

}  // namespace quarvel
