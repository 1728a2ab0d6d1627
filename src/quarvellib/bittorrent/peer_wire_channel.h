#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bittorrent/peer_info.h"
#include "bittorrent/peer_message.h"
#include "bittorrent/send_queue.h"
#include "core/life_token.h"
#include "core/network_thread.h"
#include "net/stream.h"

namespace quarvel {

// What a peer-wire channel needs from the task behind its connection: the
// torrent's identity for the handshake, and a transport to the peer.
class PeerWireHost {
public:
    virtual ~PeerWireHost() = default;
    virtual const std::string& InfoHash() const = 0;
    virtual const std::string& LocalPeerId() const = 0;
    // A transport to the peer for an outgoing connection, not yet
    // connected; null when none can be made.
    virtual std::unique_ptr<Stream> CreateTransport(const PeerInfo& peer) = 0;
};

// What a channel tells the connection built on it. Engine thread; every
// call may close the channel, or destroy the connection and the channel
// with it.
class PeerWireOwner {
public:
    virtual ~PeerWireOwner() = default;
    // The remote's handshake, for our torrent and not from ourselves. The
    // connection accepts it with PeerWireChannel::Establish or closes.
    virtual void OnWireHandshake(const PeerHandshake& remote) = 0;
    virtual void OnWireMessage(PeerMessage& message) = 0;
    // The channel cannot go on: a transport error or end of stream, a
    // message past the reader's limits, a handshake for another torrent or
    // from ourselves, a send queue past its hard limit, a connect or a
    // remote handshake past its bound. The connection closes
    // (PeerWireChannel::Close) with `code`.
    virtual void OnWireFailed(int32_t code) = 0;
    // Every timer interval from the transport's connect on. The channel
    // flushes and resumes reading after it.
    virtual void OnWireTimer() = 0;
    // The transport took bytes: the send queue may have room again.
    virtual void OnWireWritable() {}
    // While this holds no message is taken from the peer, not even one
    // already buffered.
    virtual bool WireReadPaused() const { return false; }
};

// The wire under one connection to one peer: it owns the transport, trades
// handshakes, queues and flushes what we send under a SendQueue's two caps,
// reads the peer's bytes through a PeerMessageReader in budgeted turns,
// and ends a session in one place. What the messages mean belongs to its
// connection. The transport is any quarvel::Stream, so a new kind of
// transport comes in through PeerWireHost::CreateTransport (or the
// listener) without either connection changing. Engine thread.
class PeerWireChannel : private StreamOwner {
public:
    enum WireStage : int32_t { kStageNone = 0, kStageTransport = 1, kStageHandshake = 2, kStageMessages = 3 };

    // Bytes read from one peer per readiness report, so that one fast or
    // flooding peer cannot hold the engine thread: what is left is read on
    // the thread's next turn, after the other peers, the timers and the
    // disk's replies. That asks of every transport that it reports readable
    // again while it holds unread bytes (a TCP socket is marked readable
    // after every read that got bytes). 1 MiB (64 blocks of 16 KiB) is what
    // the download benchmarks (bench/bt_download_bench) were measured with.
    // A metadata connection needs no smaller turn: what a peer can make us
    // queue or hold is capped per message (the send queue's soft limit, the
    // reader's length limits), not per turn.
    static constexpr size_t kReadBudget = 1024 * 1024;
    // Without a message for this long the remote may drop us; without one
    // from the remote for kIdleSeconds the connection is dead.
    static constexpr int64_t kKeepAliveSeconds = 100;
    static constexpr int64_t kIdleSeconds = 150;
    // An outgoing connect not completed in this long fails with
    // kErrorConnectTimeout instead of waiting out the kernel's SYN retries
    // (about two minutes), so a list of silent addresses holds no sockets
    // for long. The kernel sends the SYN again after 1, 3 and 7 s: 15 s let
    // a peer whose link lost the first three SYNs still answer the fourth
    // with 8 s to spare for a satellite or mobile round trip.
    static constexpr int64_t kConnectTimeoutMs = 15000;
    // A session whose remote handshake (68 bytes, one segment) has not fully
    // arrived this long after the connect is closed with
    // kErrorReceiveDataTimeout, whether bytes trickle in or not. Lost
    // segments are resent after 1, 2, 4, 8 and 16 s: 30 s cover four losses
    // in a row on a slow link, and are what the listener allows an incoming
    // peer for the same handshake.
    static constexpr int64_t kHandshakeTimeoutMs = 30000;

    struct Settings {
        bool m_bFast = false;      // the Fast bit of our handshake (the extension bit is always set)
        int64_t m_nTimerMs = 1000;  // OnWireTimer's interval
        size_t m_nSendSoftLimit = 0;
        size_t m_nSendHardLimit = 0;
    };

    // Outgoing: Open() asks the host for a transport.
    PeerWireChannel(NetworkThread* thread, PeerWireHost* host, PeerWireOwner* owner, PeerInfo* peer,
                    const Settings& settings);
    // Incoming: a connected transport whose remote handshake has been read.
    PeerWireChannel(NetworkThread* thread, PeerWireHost* host, PeerWireOwner* owner, PeerInfo* peer,
                    const Settings& settings, std::unique_ptr<Stream> transport, const PeerHandshake& remote);
    ~PeerWireChannel() override;
    PeerWireChannel(const PeerWireChannel&) = delete;
    PeerWireChannel& operator=(const PeerWireChannel&) = delete;

    // Starts a session: an outgoing channel connects a new transport (a
    // connect that fails, at once or later, comes as OnWireFailed); an
    // incoming one hands over the remote handshake it was made with. 0, or
    // the error when there is nothing to start: no transport could be made,
    // or an incoming channel lost its transport to an earlier Close.
    int32_t Open();
    // Ends the session: the transport closed, the queue and the reader
    // emptied, the session token replaced so that completions of this
    // session are dropped. Open may start another.
    void Close();
    // The remote handshake is accepted: an incoming channel answers with
    // ours before anything else, and messages are read from here on.
    void Establish();

    void Send(std::string bytes);
    // Writes what the transport takes; a failure comes as OnWireFailed.
    void Flush();
    // Queues a keep-alive when nothing was sent for kKeepAliveSeconds in
    // the message stage; whether it did.
    bool QueueKeepAliveIfQuiet();
    // Nothing was received for kIdleSeconds.
    bool Idle() const;
    // Reads and hands over what the peer sent, up to the budget; for a
    // connection whose pause (WireReadPaused) just ended.
    void ReadAvailable();
    // Sizes the reader's bitfield limit from the torrent, for every session.
    void SetPieceCount(int64_t pieces);

    // Expires when the session ends, and with the channel.
    std::weak_ptr<char> WatchSession() const { return m_pSession->Watch(); }
    int32_t Stage() const { return m_nStage; }
    bool IsOutgoing() const { return m_bOutgoing; }
    // Bytes waiting to be sent to the peer, and the most ever waiting.
    size_t QueuedBytes() const { return m_send.Size(); }
    size_t PeakQueuedBytes() const { return m_send.Peak(); }
    // Reading stopped because the peer does not take what we send.
    bool ReadThrottled() const { return m_bReadThrottled; }

private:
    void OnStreamConnected(Stream* stream) override;
    void OnStreamReadable(Stream* stream) override;
    void OnStreamWritable(Stream* stream) override;
    void OnStreamError(Stream* stream, int32_t code) override;
    void Connected();
    void OnHandshake(const PeerHandshake& remote);
    void OnTimer();
    void OnDeadline();
    void StartDeadline(int64_t ms);
    void ResumeReadingIfDrained();

    NetworkThread* m_pThread;
    PeerWireHost* m_pHost;
    PeerWireOwner* m_pOwner;
    PeerInfo* m_pPeer;
    Settings m_settings;
    bool m_bOutgoing;
    std::unique_ptr<Stream> m_pStream;
    PeerHandshake m_incomingHandshake;
    PeerMessageReader m_reader;
    int64_t m_nPieceCount = -1;  // the reader's bitfield limit; -1 the common limit
    SendQueue m_send;
    bool m_bReadThrottled = false;
    bool m_bReading = false;
    int32_t m_nStage = kStageNone;
    int64_t m_nLastSend = 0;     // wall-clock seconds
    int64_t m_nLastReceive = 0;  // wall-clock seconds
    std::unique_ptr<Timer> m_pTimer;
    // The connect's bound, then the remote handshake's; stopped once the
    // handshake is taken.
    std::unique_ptr<Timer> m_pDeadline;
    // Replaced by Close, so completions of an earlier session are dropped.
    std::unique_ptr<LifeToken> m_pSession = std::make_unique<LifeToken>();
};

}  // namespace quarvel
