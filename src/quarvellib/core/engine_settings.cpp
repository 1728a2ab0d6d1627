/*
 * Keeps one process-wide set of engine settings behind a single lock. Each setter takes m_lock,
 * replaces out-of-range input with a default or a floor, and stores the result. Each getter takes
 * the same lock and returns a copy. ResetForTest, which the constructor also runs, restores every
 * field.
 */
#include "core/engine_settings.h"

namespace quarvel {

EngineSettings& EngineSettings::Instance() {
    // Because the object is never deleted, code that runs while static objects are being destroyed
    // can still call Instance and read it.
    static EngineSettings* settings = new EngineSettings;  // never destroyed
    return *settings;
}

void EngineSettings::ResetForTest() {
    ScopedLock lock(m_lock);
    m_strUserAgent = kDefaultUserAgent;
    m_strFtpUser = kDefaultFtpUser;
    m_strFtpPassword = kDefaultFtpPassword;
    m_nRetryTimes = kDefaultRetryTimes;
    m_nRetryInterval = kDefaultRetryInterval;
    m_nTimeout = kDefaultTimeout;
    // Both rates start at 0 here, while SetMaxDownloadRate(0) and SetMaxUploadRate(0) store -1.
    m_nMaxDownloadRate = 0;
    m_nMaxUploadRate = 0;
    m_nWriteCacheSize = kDefaultWriteCache;
    m_strCaFile.clear();
    m_bVerifyPeer = true;
}

void EngineSettings::SetUserAgent(const std::string& value) {
    ScopedLock lock(m_lock);
    // An empty string restores the default rather than being stored; the two FTP setters below do
    // the same.
    m_strUserAgent = value.empty() ? kDefaultUserAgent : value;
}

void EngineSettings::SetFtpUser(const std::string& value) {
    ScopedLock lock(m_lock);
    m_strFtpUser = value.empty() ? kDefaultFtpUser : value;
}

void EngineSettings::SetFtpPassword(const std::string& value) {
    ScopedLock lock(m_lock);
    m_strFtpPassword = value.empty() ? kDefaultFtpPassword : value;
}

void EngineSettings::SetRetryTimes(int32_t value) {
    ScopedLock lock(m_lock);
    // Zero or a negative count falls back to the default: SetRetryTimes(0) leaves 10, and
    // SetRetryTimes(3) stores 3.
    m_nRetryTimes = value <= 0 ? kDefaultRetryTimes : value;
}

void EngineSettings::SetRetryInterval(int32_t seconds) {
    ScopedLock lock(m_lock);
    m_nRetryInterval = seconds <= 0 ? kDefaultRetryInterval : seconds;
}

void EngineSettings::SetTimeout(int32_t seconds) {
    ScopedLock lock(m_lock);
    m_nTimeout = seconds <= 0 ? kDefaultTimeout : seconds;
}

// Negative values are ignored; 0 means unlimited and is kept as -1.
void EngineSettings::SetMaxDownloadRate(int32_t bytesPerSecond) {
    if (bytesPerSecond < 0) return;
    ScopedLock lock(m_lock);
    m_nMaxDownloadRate = bytesPerSecond == 0 ? -1 : bytesPerSecond;
}

void EngineSettings::SetMaxUploadRate(int32_t bytesPerSecond) {
    if (bytesPerSecond < 0) return;
    ScopedLock lock(m_lock);
    m_nMaxUploadRate = bytesPerSecond == 0 ? -1 : bytesPerSecond;
}

void EngineSettings::SetWriteCacheSize(int64_t bytes) {
    ScopedLock lock(m_lock);
    // Clamped to at least kMinimumWriteCache: 4096 becomes 1048576, and 16777216 is kept as is.
    m_nWriteCacheSize = bytes <= kMinimumWriteCache ? kMinimumWriteCache : bytes;
}

void EngineSettings::SetCaFile(const std::string& path) {
    ScopedLock lock(m_lock);
    // No check is made, so an empty path clears the extra CA file, the same state ResetForTest
    // leaves.
    m_strCaFile = path;
}

void EngineSettings::SetVerifyPeer(bool verify) {
    ScopedLock lock(m_lock);
    m_bVerifyPeer = verify;
}

// Each getter returns by value while holding the lock, so the caller's copy does not change when
// another thread later calls a setter.
std::string EngineSettings::UserAgent() { ScopedLock lock(m_lock); return m_strUserAgent; }
std::string EngineSettings::FtpUser() { ScopedLock lock(m_lock); return m_strFtpUser; }
std::string EngineSettings::FtpPassword() { ScopedLock lock(m_lock); return m_strFtpPassword; }
int32_t EngineSettings::RetryTimes() { ScopedLock lock(m_lock); return m_nRetryTimes; }
int32_t EngineSettings::RetryInterval() { ScopedLock lock(m_lock); return m_nRetryInterval; }
int32_t EngineSettings::Timeout() { ScopedLock lock(m_lock); return m_nTimeout; }
int64_t EngineSettings::MaxDownloadRate() { ScopedLock lock(m_lock); return m_nMaxDownloadRate; }
int64_t EngineSettings::MaxUploadRate() { ScopedLock lock(m_lock); return m_nMaxUploadRate; }
int64_t EngineSettings::WriteCacheSize() { ScopedLock lock(m_lock); return m_nWriteCacheSize; }
std::string EngineSettings::CaFile() { ScopedLock lock(m_lock); return m_strCaFile; }
bool EngineSettings::VerifyPeer() { ScopedLock lock(m_lock); return m_bVerifyPeer; }

}  // namespace quarvel
