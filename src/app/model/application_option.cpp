/*
 * Stores the settings record as a versioned Boost binary archive, converts it to and from the
 * file's text-mode line ends, and pushes its values into the engine. save writes the version 3
 * layout, and load gives fields missing from older versions their defaults. FromFileBytes parses
 * into a copy and repairs out-of-range values. It replaces the record only on success, so a
 * missing or short file keeps the current settings.
 */
#include "model/application_option.h"

#include <algorithm>
#include <limits>
#include <locale>
#include <sstream>

#include <boost/serialization/split_free.hpp>
#include <boost/serialization/version.hpp>

#include "model/file_util.h"
#include "model/option_archive.h"

// Version 0 records end before the language, version 1 before the DHT
// switch, version 2 before the queue's maxima.
BOOST_CLASS_VERSION(pellago::ApplicationOption, 3)
BOOST_SERIALIZATION_SPLIT_FREE(pellago::ApplicationOption)

namespace boost::serialization {

template <class Archive>
void save(Archive& ar, const pellago::ApplicationOption& o, unsigned) {
    // This order is the file format: load must read the same fields in the same order. A new field
    // goes at the end, with a version bump and a default branch in load.
    ar << o.m_nMaxDownloadSpeed << o.m_nMaxUploadSpeed << o.m_nBufferSize << o.m_nRetryTimes << o.m_nRetryInterval;
    ar << o.m_nProxyType << o.m_strProxyServer << o.m_nProxyPort << o.m_strProxyUser << o.m_strProxyPassword;
    ar << o.m_strUserAgent << o.m_strFtpUser << o.m_strFtpPassword << o.m_nListenPort << o.m_nDhtPort;
    ar << o.m_strDhtNodes << o.m_strMonitorFileTypes << o.m_strDefaultSaveFolder << o.m_bAutoStart;
    ar << o.m_strLanguage;
    ar << o.m_bEnableDht;
    ar << o.m_nMaxActiveDownloads << o.m_nMaxActiveSeeds;
}

template <class Archive>
void load(Archive& ar, pellago::ApplicationOption& o, unsigned version) {
    ar >> o.m_nMaxDownloadSpeed >> o.m_nMaxUploadSpeed >> o.m_nBufferSize >> o.m_nRetryTimes >> o.m_nRetryInterval;
    ar >> o.m_nProxyType >> o.m_strProxyServer >> o.m_nProxyPort >> o.m_strProxyUser >> o.m_strProxyPassword;
    ar >> o.m_strUserAgent >> o.m_strFtpUser >> o.m_strFtpPassword >> o.m_nListenPort >> o.m_nDhtPort;
    ar >> o.m_strDhtNodes >> o.m_strMonitorFileTypes >> o.m_strDefaultSaveFolder >> o.m_bAutoStart;
    // Example: a version 1 record reads the language, then loads with the DHT on and the queue
    // maxima at their defaults.
    if (version >= 1) ar >> o.m_strLanguage;
    else o.m_strLanguage.clear();
    if (version >= 2) ar >> o.m_bEnableDht;
    else o.m_bEnableDht = true;
    if (version >= 3) {
        ar >> o.m_nMaxActiveDownloads >> o.m_nMaxActiveSeeds;
    } else {
        o.m_nMaxActiveDownloads = pellago::QueueLimits::kDefaultDownloads;
        o.m_nMaxActiveSeeds = pellago::QueueLimits::kDefaultSeeds;
    }
}

}  // namespace boost::serialization

namespace pellago {

namespace {

// KB/s to the engine's bytes per second, without wrapping past int32.
int32_t KilobytesToBytes(int32_t kilobytes) {
    // Widened to 64 bits first: 3,000,000 KB/s is 3,072,000,000 bytes, above 2,147,483,647, so the
    // clamp gives INT32_MAX rather than a wrapped negative rate.
    int64_t bytes = int64_t{kilobytes} * 1024;
    return static_cast<int32_t>(
        std::clamp<int64_t>(bytes, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

ApplicationOption::ApplicationOption(std::u16string strDefaultSaveFolder)
    : m_strDefaultSaveFolder(std::move(strDefaultSaveFolder)) {}

std::string ToTextModeBytes(std::string_view archive) {
    std::string out;
    out.reserve(archive.size() + archive.size() / 16);
    for (char c : archive) {
        // Example: a\nb becomes a\r\nb; a \r already in the archive stays, so \r\n becomes \r\r\n.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string FromTextModeBytes(std::string_view file) {
    std::string out;
    out.reserve(file.size());
    for (size_t i = 0; i < file.size(); ++i) {
        // Only a \r right before \n is dropped, so \r\r\n turns back into \r\n, undoing
        // ToTextModeBytes exactly; a lone \r stays.
        if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
        out += file[i];
    }
    return out;
}

std::string ApplicationOption::ToFileBytes() const {
    std::ostringstream stream;
    {
        OptionBinaryOArchive archive(stream);
        archive << *this;
    }
    return ToTextModeBytes(std::move(stream).str());
}

bool ApplicationOption::FromFileBytes(std::string_view bytes) {
    // Into a copy first: a short file must not leave half of it applied.
    ApplicationOption loaded(*this);
    try {
        std::istringstream stream(FromTextModeBytes(bytes));
        OptionBinaryIArchive archive(stream);
        archive >> loaded;
    } catch (...) {
        return false;
    }
    // A buffer size below 1 MiB, including 0 or a negative value, is replaced by the 64 MiB
    // default rather than raised to the minimum.
    if (loaded.m_nBufferSize < kMinimumBufferSize) loaded.m_nBufferSize = kDefaultBufferSize;
    // Stored back as CheckedQueueLimits returns them, so the fields match what GetQueueLimits
    // reports.
    const QueueLimits limits = loaded.GetQueueLimits();
    loaded.m_nMaxActiveDownloads = limits.m_nDownloads;
    loaded.m_nMaxActiveSeeds = limits.m_nSeeds;
    *this = std::move(loaded);
    return true;
}

bool ApplicationOption::LoadOptions(const std::filesystem::path& path) {
    std::optional<std::string> bytes = ReadWholeFile(path);
    return bytes && FromFileBytes(*bytes);
}

void ApplicationOption::SaveOptions(const std::filesystem::path& path) const {
    // The record holds the proxy and FTP passwords.
    WriteWholeFile(path, ToFileBytes(), FileAccess::kOwnerOnly);
}

void ApplicationOption::ApplyOptions(EngineInterface& engine) const {
    engine.SettingsSetMaxDownloadRate(KilobytesToBytes(m_nMaxDownloadSpeed));
    engine.SettingsSetMaxUploadRate(KilobytesToBytes(m_nMaxUploadSpeed));
    engine.SettingsSetWriteCacheSize(m_nBufferSize);
    engine.SettingsSetRetryTimes(m_nRetryTimes);
    engine.SettingsSetRetryInterval(m_nRetryInterval);
    engine.SettingsSetProxy(m_nProxyType, m_strProxyServer, m_nProxyPort);
    engine.SettingsSetProxyLogin(m_strProxyUser, m_strProxyPassword);
    engine.SettingsSetUserAgent(m_strUserAgent);
    engine.SettingsSetFtpUser(m_strFtpUser);
    engine.SettingsSetFtpPassword(m_strFtpPassword);
    // The listener restarts only when the port changed; an engine port of 0 is taken as no
    // listener, so nothing is stopped.
    if (int32_t port = engine.PeerListenerGetPort(); port != m_nListenPort) {
        if (port != 0) engine.PeerListenerStop();
        engine.PeerListenerStart(m_nListenPort);
    }
    // The routers count from the DHT's next start; the routing table it
    // keeps is fed by DhtBootstrap, never replaced by the routers' text.
    engine.DhtSetRouters(m_strDhtNodes);
    if (!m_bEnableDht) {
        if (engine.DhtIsRunning()) engine.DhtStop();
    } else if (engine.DhtIsRunning() && engine.DhtGetPort() != m_nDhtPort) {
        engine.DhtStop();
        engine.DhtSetPort(m_nDhtPort);
    }
}

}  // namespace pellago
