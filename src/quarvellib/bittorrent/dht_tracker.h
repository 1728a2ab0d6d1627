#pragma once
#include <string>
#include <vector>

#include "bittorrent/tracker.h"
#include "dht/dht_service.h"

namespace quarvel {

// The DHT as one more source of peers for a task: registers the task's
// info-hash with the engine's DHT service from Start to Stop and hands the
// peers it finds to the owner as a tracker's. Never created for a private
// torrent.
class DhtTracker : public Tracker, private DhtPeerReceiver {
public:
    static constexpr const char* kUrl = "dht:";

    DhtTracker(DhtService* service, const AnnounceInfo* info, TrackerOwner* owner);
    ~DhtTracker() override;

    void Start() override;
    void Stop() override;

private:
    void OnDhtPeers(const std::vector<DhtEndpoint>& peers) override;
    bool IsDhtSeed() const override { return m_pInfo->m_nLeft == 0; }

    DhtService* m_pService;
    const AnnounceInfo* m_pInfo;
    std::string m_strRegistered;  // the info-hash while registered
};

}  // namespace quarvel
