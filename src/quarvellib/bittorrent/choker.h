#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/network_thread.h"
#include "core/rate_meter.h"

namespace quarvel {

class PeerConnection;

// Decides every 10 seconds which peers may download from us: the n
// interested peers that send to us fastest, plus up to n / 2 further
// interested peers, chosen every third cycle by the oldest unchoke, that
// keep their slot until the next such cycle. Keeps the task's upload
// accounting. Engine thread.
class Choker {
public:
    static constexpr int64_t kIntervalMs = 10000;
    using PeerVisitor = std::function<void(const std::function<void(PeerConnection&)>&)>;

    Choker(NetworkThread* thread, int32_t slots, PeerVisitor peers);
    ~Choker();

    void Start();
    void Stop();
    // A failed task unchokes no one any more.
    void StopUnchoking() { m_bUnchoking = false; }
    // One cycle (the timer runs it; tests call it directly).
    void Cycle();
    // The interested hook: true when a remote that just became interested
    // may be unchoked at once; the slot counts as taken until the next cycle.
    bool TakeFreeSlot() {
        if (!m_bUnchoking || m_nSlots - m_nLastUnchoked <= 0) return false;
        ++m_nLastUnchoked;
        return true;
    }

    void AddUploaded(int64_t bytes);
    int64_t UploadRate() { return m_uploadRate.Rate(); }
    int64_t Uploaded() const { return m_nUploaded; }
    int32_t Slots() const { return m_nSlots; }
    const std::set<std::string>& Optimistic() const { return m_setOptimistic; }

private:
    NetworkThread* m_pThread;
    int32_t m_nSlots;
    PeerVisitor m_peers;
    int32_t m_nCycle = 0;
    std::set<std::string> m_setOptimistic;
    int32_t m_nLastUnchoked = 0;
    RateMeter m_uploadRate{1000, 5};
    int64_t m_nUploaded = 0;
    bool m_bUnchoking = true;
    std::unique_ptr<Timer> m_pTimer;
};

}  // namespace quarvel
