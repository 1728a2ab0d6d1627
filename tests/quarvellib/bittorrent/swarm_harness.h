/*
 * Runs a torrent core, a normal piece picker and loopback peer connections on one engine thread,
 * with the harness as the host, core listener and registry they call back into. Start must come
 * first: it loads the metainfo, starts the core, builds the picker over the core's pieces, layout
 * and wanted set, starts a one-second flush timer and blocks until file checking ends. Connect
 * then adds outgoing connections, keeping m_peers and m_connections index-aligned so one index
 * names both. The callbacks set m_event, which wakes WaitFor's polling. The destructor tears the
 * objects down on the engine thread before stopping it.
 */
#pragma once
#include <atomic>
#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bittorrent/normal_piece_picker.h"
#include "bittorrent/peer_connection.h"
#include "bittorrent/peer_id.h"
#include "bittorrent/torrent_core.h"
#include "bittorrent/torrent_metainfo.h"
#include "core/background_work.h"
#include "core/error_codes.h"
#include "core/network_thread.h"
#include "net/endpoint.h"
#include "net/network_settings.h"

namespace pellago::test {

// What a torrent task will be to its connections, minus trackers and the
// choker: one core, one normal picker and the connections the test wires
// to peers on loopback, all on an engine thread of its own. Senders proven
// to have sent bad data are closed for good; verified pieces
// are announced; the batch is flushed every second.
class SwarmHarness : public quarvel::PeerConnectionHost,
                     public quarvel::TorrentCoreListener,
                     public quarvel::ConnectionRegistry {
public:
    // m_thread is declared before m_control, so it is built first; the comma expression starts it
    // before m_control receives its address.
    SwarmHarness() : m_control((m_thread.Start(), &m_thread)) { m_strPeerId = quarvel::GeneratePeerId(); }
    ~SwarmHarness() override {
        // Teardown runs on the engine thread in dependency order. The flush timer goes first
        // because its callback dereferences m_pCore. Connections go before m_peers because each
        // holds a raw pointer to its PeerInfo. The picker goes before the core whose pieces and
        // layout it was built from.
        m_control.RunSync([this] {
            m_pFlush.reset();
            m_connections.clear();
            m_peers.clear();
            m_pPicker.reset();
            m_pCore.reset();
        });
        // The disk worker ends on its own and answers on this thread.
        quarvel::BackgroundWork::Instance().WaitNone();
        // The thread stops last, after everything that ran on it is gone.
        m_thread.Stop();
    }

    // Returns 0 on success, the metainfo's error if loading fails, the core's nonzero Start
    // result, or -1 if checking has not ended within WaitFor's default 120 s.
    int32_t Start(const std::string& torrent, const std::string& base, const std::string& resume = "") {
        int32_t result = 0;
        m_control.RunSync([&] {
            if (!m_info.Load(torrent)) {
                result = m_info.GetError();
                return;
            }
            m_pCore = std::make_unique<quarvel::TorrentCore>(&m_thread, this);
            result = m_pCore->Start(m_info, base, resume);
            if (result != 0) return;
            m_pPicker = std::make_unique<quarvel::NormalPiecePicker>(m_pCore->Pieces(), m_pCore->Layout(),
                                                                     m_pCore->Files().WantedPieces(), *this);
            // Flushes the core's batch every 1000 ms for as long as m_pFlush lives.
            m_pFlush = std::make_unique<quarvel::Timer>(&m_thread, 1000, [this] { m_pCore->FlushBatch(); });
            m_pFlush->Start();
        });
        // As a task does, peers come once the files are checked.
        if (result == 0 && !WaitFor([&] { return !m_pCore->IsChecking(); })) result = -1;
        return result;
    }

    // An outgoing connection to 127.0.0.1:port; returns its index.
    size_t Connect(uint16_t port, bool seedMode = false, int32_t attemptLimit = 0, int64_t retryDelayMs = 100) {
        // The index is the vector size before the push, so the first connection gets 0 and
        // m_peers[i] always belongs to m_connections[i].
        size_t index = 0;
        m_control.RunSync([&] {
            // PeerInfo is held by unique_ptr so its address stays fixed when m_peers grows; the
            // connection keeps peer.get().
            auto peer = std::make_unique<quarvel::PeerInfo>();
            peer->m_vecAddresses.push_back({0x7f000001, port});
            peer->m_nAttemptLimit = attemptLimit;
            peer->m_nRetryDelayMs = retryDelayMs;
            auto connection = std::make_unique<quarvel::PeerConnection>(&m_thread, this, peer.get(), seedMode);
            index = m_connections.size();
            m_peers.push_back(std::move(peer));
            m_connections.push_back(std::move(connection));
            // Connect is called only once both objects are stored, so any callback that walks
            // m_connections already sees this one.
            m_connections.back()->Connect();
        });
        return index;
    }

    // Runs fn on the engine thread and hands back its result, if it has one.
    template <typename F>
    auto OnEngine(F fn) {
        if constexpr (std::is_void_v<decltype(fn())>) {
            m_control.RunSync(fn);
        } else {
            // result is default-constructed first, so fn's return type must be
            // default-constructible. Capturing it by reference relies on RunSync finishing the
            // closure before it returns.
            decltype(fn()) result{};
            m_control.RunSync([&] { result = fn(); });
            return result;
        }
    }
    // Waits (events, not sleeps) until the condition holds on the engine thread.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 120000) {
        // The condition is checked before the deadline, so a condition that holds at the deadline
        // still returns true. Each m_event wait lasts at most 1000 ms, so without events a 120000
        // ms timeout means about 120 checks.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (OnEngine([&] { return condition(); })) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            m_event.WaitFor(1000);
        }
    }
    bool WaitClosed(size_t index, int timeoutMs = 60000) {
        // index must come from Connect; m_connections is only read here on the engine thread.
        return WaitFor([&] { return m_connections[index]->State() == quarvel::PeerConnection::kClosed; },
                       timeoutMs);
    }
    bool WaitComplete(int timeoutMs = 300000) {
        return WaitFor([&] { return m_pCore->AllWantedConfirmed(); }, timeoutMs);
    }
    int32_t ErrorOf(size_t index) {
        return OnEngine([&] { return m_connections[index]->GetError(); });
    }

    // PeerConnectionHost
    const std::string& InfoHash() const override { return m_info.InfoHash(); }
    const std::string& LocalPeerId() const override { return m_strPeerId; }
    quarvel::TorrentCore& Core() override { return *m_pCore; }
    quarvel::PiecePicker* Picker() override { return m_pPicker.get(); }
    // The engine's stack for every connection: TCP inside the rate limiter.
    std::unique_ptr<quarvel::Stream> CreateTransport(const quarvel::PeerInfo& peer) override {
        // Only the first address of the peer is dialled.
        const quarvel::PeerAddress& address = peer.m_vecAddresses.front();
        return quarvel::NetworkSettings::Instance().CreateStream(
            &m_thread, quarvel::Endpoint(quarvel::PeerInfo::DottedAddress(address.m_nAddress), address.m_nPort), false);
    }
    void OnPeerEstablished(quarvel::PeerConnection&) override { m_event.Set(); }
    void OnPeerClosed(quarvel::PeerConnection&, int32_t) override { m_event.Set(); }
    bool HasFreeUploadSlot() override { return true; }
    void OnPayloadUploaded(int64_t bytes) override { m_nUploaded += bytes; }
    // Returns null when the metainfo has no info bytes, so no metadata is served.
    const std::string* ServedMetadata() override { return m_info.InfoBytes().empty() ? nullptr : &m_info.InfoBytes(); }
    // Peer exchange is off for private torrents.
    bool PeerExchangeAllowed() const override { return !m_info.IsPrivate(); }
    void OnPexPeers(const std::vector<quarvel::PexPeer>& peers) override {
        m_nPexPeers += static_cast<int64_t>(peers.size());
        m_event.Set();
    }

    // TorrentCoreListener
    void OnPieceVerified(int64_t piece) override {
        // Only established connections get the HAVE; connections in other states are skipped.
        for (auto& connection : m_connections)
            if (connection->State() == quarvel::PeerConnection::kEstablished) connection->SendHave(piece);
        m_event.Set();
    }
    void OnPieceFailed(int64_t piece, const std::set<std::string>&) override {
        // The failing piece is recorded; the set of senders is ignored here.
        m_failedPieces.push_back(piece);
        m_event.Set();
    }
    void OnBadSenders(const std::set<std::string>& senders) override {
        // Relies on m_peers and m_connections sharing indexes. A connection closes when its peer's
        // contributor id is in the set, and CloseForGood keeps it from being tried again.
        for (size_t i = 0; i < m_connections.size(); ++i)
            if (senders.count(quarvel::ContributorId(*m_peers[i])) != 0)
                m_connections[i]->CloseForGood(quarvel::kErrorBtInvalidMessage);
        m_event.Set();
    }
    void OnPiecesConfirmed(const std::vector<int64_t>&) override { m_event.Set(); }
    void OnCoreError(int32_t code) override {
        m_nCoreError = code;
        m_event.Set();
    }
    void OnFilesChecked() override { m_event.Set(); }

    // ConnectionRegistry
    void ForEachPickerConnection(const std::function<void(const quarvel::PickerConnection&)>& visit) const override {
        // Visits every connection whatever its state.
        for (const auto& connection : m_connections) visit(*connection);
    }

    quarvel::NetworkThread m_thread;
    quarvel::ClosureTarget m_control;
    quarvel::Win32Event m_event;
    quarvel::TorrentMetainfo m_info;
    std::string m_strPeerId;
    std::unique_ptr<quarvel::TorrentCore> m_pCore;
    std::unique_ptr<quarvel::NormalPiecePicker> m_pPicker;
    std::unique_ptr<quarvel::Timer> m_pFlush;
    std::vector<std::unique_ptr<quarvel::PeerInfo>> m_peers;
    std::vector<std::unique_ptr<quarvel::PeerConnection>> m_connections;
    std::vector<int64_t> m_failedPieces;
    int64_t m_nUploaded = 0;
    // Atomic because it is raised by the engine thread's callback.
    std::atomic<int64_t> m_nPexPeers{0};  // peers heard of through ut_pex
    int32_t m_nCoreError = 0;
};

}  // namespace pellago::test
