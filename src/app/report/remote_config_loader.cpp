#include "report/remote_config_loader.h"

#include <mutex>
#include <thread>

#include "report/http_get.h"

namespace pellago {

// What the worker and the owner share; the worker keeps it alive after
// the owner has gone.
struct RemoteConfigLoader::Shared {
    std::mutex m_mutex;
    bool m_bCancelled = false;
    size_t m_nBytesRead = 0;
    ConfigHandler m_fnConfig;
    FinishedHandler m_fnFinished;
};

RemoteConfigLoader::RemoteConfigLoader(std::string url, ConfigHandler fnConfig, FinishedHandler fnFinished)
    : m_strUrl(std::move(url)), m_pShared(std::make_shared<Shared>()) {
    m_pShared->m_fnConfig = std::move(fnConfig);
    m_pShared->m_fnFinished = std::move(fnFinished);
}

RemoteConfigLoader::~RemoteConfigLoader() {
    std::lock_guard lock(m_pShared->m_mutex);
    m_pShared->m_bCancelled = true;
    m_pShared->m_fnConfig = nullptr;
    m_pShared->m_fnFinished = nullptr;
}

size_t RemoteConfigLoader::BytesRead() const {
    std::lock_guard lock(m_pShared->m_mutex);
    return m_pShared->m_nBytesRead;
}

void RemoteConfigLoader::Start() {
    if (m_bStarted) return;
    m_bStarted = true;
    std::thread([url = m_strUrl, shared = m_pShared] {
        size_t received = 0;
        std::optional<std::string> body = HttpGetBounded(url, kMaxDocumentBytes, &received);
        {
            std::lock_guard lock(shared->m_mutex);
            shared->m_nBytesRead = received;
        }
        std::optional<ConfigData> data;
        if (body) {
            std::lock_guard lock(shared->m_mutex);
            // Parsed under the lock, so that the owner's going never meets a
            // parse in progress at the process's end.
            if (!shared->m_bCancelled) data = ParseConfigDocument(BodyAsText(*body));
        }
        std::lock_guard lock(shared->m_mutex);
        if (shared->m_bCancelled) return;
        if (data) shared->m_fnConfig(std::move(*data));
        if (shared->m_fnFinished) shared->m_fnFinished();
    }).detach();
}

}  // namespace pellago
