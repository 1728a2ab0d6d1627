#pragma once
// Fetches the remote configuration once, on a worker of its own, and hands
// what it read to its owner. The owner may go at any time: the worker then
// runs on unattended and its result is dropped.
#include <functional>
#include <memory>
#include <string>

#include "report/config_data.h"

namespace pellago {

class RemoteConfigLoader {
public:
    // Called on the worker; `fnConfig` only for a document that could be
    // read, `fnFinished` at the end in every case. Neither is called once
    // the loader is destroyed.
    using ConfigHandler = std::function<void(ConfigData)>;
    using FinishedHandler = std::function<void()>;

    RemoteConfigLoader(std::string url, ConfigHandler fnConfig, FinishedHandler fnFinished = {});
    // Drops any later result; waits only for a hand-over already under way,
    // never for the network.
    ~RemoteConfigLoader();
    RemoteConfigLoader(const RemoteConfigLoader&) = delete;
    RemoteConfigLoader& operator=(const RemoteConfigLoader&) = delete;

    // Starts the worker; does nothing when it was started before.
    void Start();

    // Bytes the finished download read from the connection, head included
    // (0 before): a larger answer stops near the limit below.
    size_t BytesRead() const;

    // Larger answers are no configuration (the document is a few hundred
    // bytes); reading stops there, so a server cannot fill our memory.
    static constexpr size_t kMaxDocumentBytes = 64 * 1024;

private:
    struct Shared;
    std::string m_strUrl;
    std::shared_ptr<Shared> m_pShared;
    bool m_bStarted = false;
};

}  // namespace pellago
