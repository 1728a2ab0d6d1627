// One-peer BitTorrent download, as a torrent task's connection does it: the
// core, the normal picker and one connection to a seeder on 127.0.0.1.
// Exits once every piece is verified and synced to disk.
// Usage: bt_download_bench TORRENT SAVE_DIR PORT
// SAVE_DIR receives the torrent's file, or its folder for a multi-file
// torrent. Prints "<bytes> <seconds> <MB/s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "bittorrent/normal_piece_picker.h"
#include "bittorrent/peer_connection.h"
#include "bittorrent/peer_id.h"
#include "bittorrent/torrent_core.h"
#include "bittorrent/torrent_metainfo.h"
#include "core/network_thread.h"
#include "net/network_settings.h"

using namespace quarvel;

namespace {

// Takes on three roles for one download: host of the peer connection, listener for the torrent
// core, and the registry the picker walks. One object ties the core, picker, connection and flush
// timer together on the network thread.
class OnePeer : public PeerConnectionHost, public TorrentCoreListener, public ConnectionRegistry {
public:
    // The metainfo is held by reference, so it must outlive this object; main keeps it on its
    // stack until after Stop.
    OnePeer(NetworkThread* thread, const TorrentMetainfo& info) : m_pThread(thread), m_info(info) {}

    // Runs on the network thread through main's RunSync and returns the core's start error or 0.
    // The core must start first because the picker is built from its pieces, layout and wanted
    // set. Connect comes last, after the picker and timer exist, because the connection reaches
    // them through Core and Picker.
    int32_t Start(const std::string& base, uint16_t port) {
        m_strPeerId = GeneratePeerId();
        m_pCore = std::make_unique<TorrentCore>(m_pThread, this);
        if (int32_t error = m_pCore->Start(m_info, base, "")) return error;
        m_pPicker = std::make_unique<NormalPiecePicker>(m_pCore->Pieces(), m_pCore->Layout(),
                                                        m_pCore->Files().WantedPieces(), *this);
        m_peer.m_vecAddresses.push_back({0x7f000001, port});
        m_pConnection = std::make_unique<PeerConnection>(m_pThread, this, &m_peer, false);
        // For the whole download, the core's pending batch is flushed every 5000 ms.
        m_pFlush = std::make_unique<Timer>(m_pThread, 5000, [this] { m_pCore->FlushBatch(); });
        m_pFlush->Start();
        m_pConnection->Connect();
        return 0;
    }
    // Tears down in reverse order of creation, so the timer and connection go before the picker
    // and core they call into. It must run on the network thread, as main does through RunSync.
    void Stop() {
        m_pFlush.reset();
        m_pConnection.reset();
        m_pPicker.reset();
        m_pCore.reset();
    }

    const std::string& InfoHash() const override { return m_info.InfoHash(); }
    const std::string& LocalPeerId() const override { return m_strPeerId; }
    TorrentCore& Core() override { return *m_pCore; }
    PiecePicker* Picker() override { return m_pPicker.get(); }
    std::unique_ptr<Stream> CreateTransport(const PeerInfo& peer) override {
        const PeerAddress& address = peer.m_vecAddresses.front();
        return NetworkSettings::Instance().CreateStream(
            m_pThread, Endpoint(PeerInfo::DottedAddress(address.m_nAddress), address.m_nPort), false);
    }
    // Finishes with the close error, or 1 when the close carried none, only while some wanted
    // piece is still unverified. For example, error 0 with one piece missing gives result 1. When
    // everything is verified, finishing is left to OnPiecesConfirmed.
    void OnPeerClosed(PeerConnection&, int32_t error) override {
        // A seeder hangs up once we are a seed too; the last sync may still run.
        if (!m_pCore->Files().WantedPieces().Difference(m_pCore->Verified()).NoneSet()) Finish(error ? error : 1);
    }
    // Announces each newly verified piece to the seeder.
    void OnPieceVerified(int64_t piece) override { m_pConnection->SendHave(piece); }
    // Any hash failure ends the run with result 2.
    void OnPieceFailed(int64_t, const std::set<std::string>&) override { Finish(2); }
    // Success is reported from here, once the core says every wanted piece is confirmed.
    void OnPiecesConfirmed(const std::vector<int64_t>&) override {
        if (m_pCore->AllWantedConfirmed()) Finish(0);
    }
    void OnCoreError(int32_t code) override { Finish(code); }
    // The picker sees the one connection, or none once Stop has reset it.
    void ForEachPickerConnection(const std::function<void(const PickerConnection&)>& visit) const override {
        if (m_pConnection) visit(*m_pConnection);
    }

    // Set by Finish; main's thread waits on it while the network thread runs the download.
    Win32Event m_done;
    // -1 means not finished; 0 is success, and any other value is the first failure code.
    int32_t m_nResult = -1;

private:
    // Keeps only the first result, so a later call such as a peer close after a hash failure is
    // ignored and m_done is set once.
    void Finish(int32_t result) {
        if (m_nResult != -1) return;
        m_nResult = result;
        m_done.Set();
    }

    NetworkThread* m_pThread;
    const TorrentMetainfo& m_info;
    std::string m_strPeerId;
    PeerInfo m_peer;
    std::unique_ptr<TorrentCore> m_pCore;
    std::unique_ptr<NormalPiecePicker> m_pPicker;
    std::unique_ptr<PeerConnection> m_pConnection;
    std::unique_ptr<Timer> m_pFlush;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s TORRENT SAVE_DIR PORT\n", argv[0]);
        return 2;
    }
    TorrentMetainfo info;
    if (!info.Load(argv[1])) {
        fprintf(stderr, "cannot load %s (%d)\n", argv[1], info.GetError());
        return 1;
    }
    NetworkThread thread;
    thread.Start();
    ClosureTarget control(&thread);
    OnePeer peer(&thread, info);
    int32_t started = 0;
    auto start = std::chrono::steady_clock::now();
    // PORT goes through atoi and a 16-bit cast, so a non-number gives port 0.
    control.RunSync([&] { started = peer.Start(argv[2], static_cast<uint16_t>(std::atoi(argv[3]))); });
    // If Start failed, nothing will ever set m_done, so main skips the wait.
    if (started == 0) peer.m_done.Wait();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    control.RunSync([&] { peer.Stop(); });
    thread.Stop();
    // A start error takes precedence over the run's result.
    int32_t result = started != 0 ? started : peer.m_nResult;
    if (result != 0) {
        fprintf(stderr, "download failed: %d\n", result);
        return 1;
    }
    // Rate is in decimal megabytes; for example, 100000000 bytes in 8.000 s prints 12.5.
    printf("%lld %.3f %.1f\n", static_cast<long long>(info.TotalLength()), seconds, info.TotalLength() / seconds / 1e6);
    return 0;
}
