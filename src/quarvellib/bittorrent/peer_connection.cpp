/*
 * Runs one peer session of a download or seeding task on a PeerWireChannel, which reads and frames
 * the wire and calls back into the handshake, timer and message handlers here. Downloading asks
 * the host's picker for blocks, tracks them in m_pipeline and hands received data to the core's
 * WriteBlock. Uploading queues the peer's requests and serves them one core ReadBlock at a time.
 * Close chooses between a timed retry and a final close, and then reports to the host. Callbacks
 * that may outlive a session check a WatchSession weak pointer or a LifeToken watch before
 * touching state.
 */
#include "bittorrent/peer_connection.h"

#include <algorithm>

#include "bittorrent/peer_id.h"
#include "bittorrent/torrent_core.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/error_codes.h"

namespace quarvel {

PeerConnection::PeerConnection(NetworkThread* thread, PeerConnectionHost* host, PeerInfo* peer, bool seedMode)
    : m_pThread(thread), m_pHost(host), m_pPeer(peer), m_bSeedMode(seedMode), m_channel(thread, host, this, peer, kWireSettings) {}

PeerConnection::PeerConnection(NetworkThread* thread, PeerConnectionHost* host, PeerInfo* peer,
                               std::unique_ptr<Stream> transport, const PeerHandshake& remote, bool seedMode)
    : m_pThread(thread),
      m_pHost(host),
      m_pPeer(peer),
      m_bSeedMode(seedMode),
      m_channel(thread, host, this, peer, kWireSettings, std::move(transport), remote) {}

PeerConnection::~PeerConnection() = default;

// ---- lifecycle ----

void PeerConnection::Connect() {
    // OnRetry sets the state back to idle before calling here, so a retry passes this test.
    if (m_nState != kIdle || m_channel.Stage() != kStageNone) return;
    m_nState = kConnecting;
    m_bPeerInterested = m_bAmInterested = false;
    // Every session starts as the protocol starts one: both sides choking and neither interested.
    m_bPeerChoking = m_bAmChoking = true;
    m_nStartTime = UnixTime();
    m_nUnchokeTime = m_nStartTime;
    // No transport at all is not worth a retry.
    if (int32_t code = m_channel.Open()) Close(code, true);
}

// Clears what one session built, so a reconnect starts from the state Connect sets up; the attempt
// count and the byte totals are left as they are.
void PeerConnection::ResetSession() {
    m_channel.Close();
    m_nLastPex = 0;
    m_pipeline.ClearRequests();
    m_bitPeerHas.Resize(0);
    m_deqUploadQueue.clear();
    m_setAllowedFast.clear();
    m_setPeerAllowedFast.clear();
    m_setSuggested.clear();
    m_setRejected.clear();
    m_bPeerInterested = m_bAmInterested = false;
    m_bPeerChoking = m_bAmChoking = true;
    m_nWriteBacklog = 0;
    m_bReadPending = false;
}

void PeerConnection::Disconnect() {
    // Stopping the timer keeps a retry that is already scheduled from reconnecting after this
    // disconnect.
    if (m_pRetryTimer) m_pRetryTimer->Stop();
    ResetSession();
    m_nState = kIdle;
}

void PeerConnection::CloseForGood(int32_t code) { Close(code, true); }

void PeerConnection::Close(int32_t code, bool forGood) {
    // A connection that is already down has nothing to close: a second call would count a failure
    // and notify the host again.
    if (m_nState == kClosed || m_nState == kWaitingToReconnect || m_nState == kIdle) return;
    SetError(code);
    DebugLog("peer %s: closed at stage %d with %d", m_pPeer->AddressText().c_str(), m_channel.Stage(), code);
    // Only closes before the message stage, while connecting or handshaking, count as the peer's
    // failures.
    if (m_channel.Stage() < kStageMessages) ++m_pPeer->m_nFailures;
    // A retry needs an outgoing connection that is not closed for good, a cause other than a wrong
    // info hash or a connection to ourselves, and attempts left under the peer's limit.
    bool retry = m_channel.IsOutgoing() && !forGood && code != kErrorBtInfoHashNoMatch && code != kErrorBtConnectMyself &&
                 m_nConnectAttempts < m_pPeer->m_nAttemptLimit;
    ResetSession();
    if (retry) {
        ++m_nConnectAttempts;
        m_nState = kWaitingToReconnect;
        // Built on the first retry and reused after that; the delay is set anew each time from the
        // peer's setting.
        if (!m_pRetryTimer) m_pRetryTimer = std::make_unique<Timer>(m_pThread, 1, [this] { OnRetry(); });
        m_pRetryTimer->SetInterval(m_pPeer->m_nRetryDelayMs);
        m_pRetryTimer->Start();
    } else {
        m_nState = kClosed;
        m_pPeer->m_bUsable = false;
    }
    m_pHost->OnPeerClosed(*this, code);  // may destroy this connection
}

void PeerConnection::OnRetry() {
    // Stopped first so that the timer does not fire again while the new attempt runs.
    m_pRetryTimer->Stop();
    m_nState = kIdle;
    Connect();
}

void PeerConnection::OnWireTimer() {
    if (m_channel.QueueKeepAliveIfQuiet()) {
        auto alive = m_life.Watch();
        m_channel.Flush();
        // Flush can close or destroy this connection, so state is read only after the watch shows
        // it is still alive.
        if (alive.expired() || m_nState != kEstablished) return;
    }
    // Unlike a fault after the handshake, this close is not for good, so an outgoing peer may be
    // retried.
    if (m_channel.Idle()) return Close(kErrorBtSessionTimeout);
    if (m_channel.Stage() != kStageMessages) return;
    // Timed-out requests are taken back before the refill below, so the refill sees the room they
    // leave.
    if (m_pipeline.TimedOut(TickCount())) TakeBackRequests();
    if (!m_bPeerChoking) RequestBlocks();
    // The pipeline is given a rate sample only after some block has arrived and while requests are
    // still pending.
    if (m_nBlocksReceived > 0 && m_pipeline.Size() > 0) m_pipeline.AddSample(m_downloadRate.Rate());
}

// ---- handshake ----

void PeerConnection::OnWireHandshake(const PeerHandshake& remote) {
    // Characters 1 to 6 of the peer id; a client name in the extension handshake replaces them
    // later.
    m_strClient = remote.m_strPeerId.substr(1, 6);
    m_pPeer->m_strText = remote.m_strPeerId;
    m_bExtension = remote.Extension();
    m_bFast = remote.Fast();
    m_pPeer->m_bExtensionProtocol = m_bExtension;
    m_pPeer->m_bFastExtension = m_bFast;
    m_channel.Establish();
    if (m_bExtension) {
        std::string message;
        const std::string* metadata = m_pHost->ServedMetadata();
        // A size of 0 announces that we serve no metadata.
        int64_t metadataSize = metadata != nullptr ? static_cast<int64_t>(metadata->size()) : 0;
        AppendExtended(message, kExtensionHandshakeId, EncodeExtensionHandshake(metadataSize, m_pHost->PeerExchangeAllowed()));
        m_channel.Send(std::move(message));
    }
    m_nState = kEstablished;
    // The bitfield gets its size only now; OnHave and OnBitfield depend on it.
    m_bitPeerHas.Resize(m_pHost->Core().Layout().PieceCount());
    m_channel.SetPieceCount(m_pHost->Core().Layout().PieceCount());
    auto alive = m_life.Watch();
    m_pHost->OnPeerEstablished(*this);
    // The host may close or destroy the connection in its callback, so pieces are announced only
    // if the connection is still established.
    if (alive.expired() || m_nState != kEstablished) return;
    AnnouncePieces();
    m_channel.Flush();
}

void PeerConnection::AnnouncePieces() {
    // Only verified pieces: a piece whose blocks are all written may still
    // fail its hash check.
    const Bitfield& verified = m_pHost->Core().Verified();
    std::string out;
    // HaveAll and HaveNone go only to peers that set the Fast bit; an empty verified set never
    // announces HaveAll.
    if (m_bFast && verified.Size() > 0 && verified.AllSet())
        AppendSimple(out, kMsgHaveAll);
    else if (m_bFast && verified.NoneSet())
        AppendSimple(out, kMsgHaveNone);
    else
        AppendBitfield(out, verified);
    if (m_bFast) {
        // The pieces are recorded as well as sent, so that OnRequest serves them even while we
        // choke the peer.
        std::vector<int64_t> allowed =
            AllowedFastSet(m_pPeer->Key(), m_pHost->LocalPeerId(), m_pHost->Core().Layout().PieceCount());
        for (int64_t piece : allowed) {
            m_setAllowedFast.insert(piece);
            AppendIndexMessage(out, kMsgAllowedFast, static_cast<uint32_t>(piece));
        }
    }
    m_channel.Send(std::move(out));
}

// ---- control ----

void PeerConnection::Choke() {
    // The flag changes even before the message stage; the choke message goes out only once
    // messages flow.
    if (m_bAmChoking) return;
    m_bAmChoking = true;
    if (m_channel.Stage() != kStageMessages) return;
    std::string out;
    AppendSimple(out, kMsgChoke);
    m_channel.Send(std::move(out));
    m_channel.Flush();
}

void PeerConnection::Unchoke() {
    if (m_channel.Stage() != kStageMessages || !m_bAmChoking) return;
    m_bAmChoking = false;
    m_nUnchokeTime = UnixTime();
    std::string out;
    AppendSimple(out, kMsgUnchoke);
    m_channel.Send(std::move(out));
    m_channel.Flush();
}

void PeerConnection::SendHave(int64_t piece) {
    if (m_channel.Stage() != kStageMessages) return;
    std::string out;
    AppendIndexMessage(out, kMsgHave, static_cast<uint32_t>(piece));
    m_channel.Send(std::move(out));
    m_channel.Flush();
}

bool PeerConnection::PickerHasPiece(int64_t piece) const {
    // While the peer chokes us, only its allowed-fast pieces count, so the picker offers just
    // those.
    if (m_bPeerChoking) return m_setPeerAllowedFast.count(piece) != 0 && m_bitPeerHas.Get(piece);
    return m_bitPeerHas.Get(piece);
}

// Pieces we have since are dropped first; a set still full of pieces we
// lack takes no more.
bool PeerConnection::HasRoomForHint(std::set<int64_t>& hints) const {
    // A bound on sets that the peer fills: once at the cap, only pieces we have since are dropped
    // to make room.
    if (hints.size() < kMaxPeerPieceHints) return true;
    std::erase_if(hints, [this](int64_t piece) { return !LacksPiece(piece); });
    return hints.size() < kMaxPeerPieceHints;
}

bool PeerConnection::LacksPiece(int64_t piece) const { return !m_pHost->Core().Pieces().HasPiece(piece); }

void PeerConnection::BecomeInterestedIfNeeded() {
    if (m_bSeedMode || m_bAmInterested) return;
    // Interest needs at least one piece the peer has and we lack.
    if (m_bitPeerHas.Difference(m_pHost->Core().Pieces().Have()).NoneSet()) return;
    m_bAmInterested = true;
    std::string out;
    AppendSimple(out, kMsgInterested);
    m_channel.Send(std::move(out));
}

// ---- messages, in the order of their ids ----

bool PeerConnection::Dispatch(PeerMessage& message) {
    auto invalid = [this] {
        Close(kErrorBtInvalidMessage);
        return false;
    };
    int32_t id = message.m_nId;
    // Fast-extension messages from a peer whose handshake lacked the Fast bit close the
    // connection.
    if (id >= kMsgSuggestPiece && id <= kMsgAllowedFast && !m_bFast) return invalid();
    std::string_view payload = message.m_payload;
    switch (id) {
    case kMsgKeepAlive: return true;
    case kMsgChoke:
        if (!payload.empty()) return invalid();
        m_bPeerChoking = true;
        // A choke voids our outstanding requests, so the pipeline forgets them.
        m_pipeline.ClearRequests();
        return true;
    case kMsgUnchoke:
        if (!payload.empty()) return invalid();
        // Seed mode never downloads, and an unchoke while already unchoked changes nothing.
        if (m_bSeedMode || !m_bPeerChoking) return true;
        m_bPeerChoking = false;
        // One block for a start; OnPiece refills the pipeline as the answers arrive.
        RequestBlocks(1);
        return true;
    case kMsgInterested:
        if (!payload.empty()) return invalid();
        m_bPeerInterested = true;
        if (m_bAmChoking && m_pHost->HasFreeUploadSlot()) Unchoke();
        // Unchoke flushes, and a flush can close the connection.
        return m_nState == kEstablished;
    case kMsgNotInterested:
        if (!payload.empty()) return invalid();
        m_bPeerInterested = false;
        m_deqUploadQueue.clear();
        Choke();
        return m_nState == kEstablished;
    // Each handler returns false only for a malformed payload, which then closes the connection.
    case kMsgHave: return OnHave(payload) || invalid();
    case kMsgBitfield: return OnBitfield(payload) || invalid();
    case kMsgRequest: return OnRequest(payload) || invalid();
    // OnPiece closes the connection itself and reports the state.
    case kMsgPiece: return OnPiece(message);
    case kMsgCancel: return OnCancel(payload) || invalid();
    case kMsgSuggestPiece: return OnSuggest(payload) || invalid();
    case kMsgHaveAll:
        if (!payload.empty()) return invalid();
        m_bitPeerHas.SetAll();
        BecomeInterestedIfNeeded();
        return true;
    case kMsgHaveNone:
        if (!payload.empty()) return invalid();
        m_bitPeerHas.ClearAll();
        return true;
    case kMsgRejectRequest: return OnReject(payload) || invalid();
    case kMsgAllowedFast: return OnAllowedFast(payload) || invalid();
    case kMsgExtended: return OnExtended(payload) || invalid();
    default: return true;  // port (9) and ids we do not know
    }
}

bool PeerConnection::OnHave(std::string_view payload) {
    if (payload.size() != 4) return false;
    int64_t index = ReadUint32(payload, 0);
    // A piece past the bitfield is ignored rather than fatal.
    if (index >= m_bitPeerHas.Size()) return true;
    m_bitPeerHas.Set(index);
    if (LacksPiece(index)) BecomeInterestedIfNeeded();
    return true;
}

bool PeerConnection::OnBitfield(std::string_view payload) {
    // The payload must fit the size set at the handshake, or the message is invalid.
    if (!m_bitPeerHas.AssignBytes(m_bitPeerHas.Size(), payload)) return false;
    BecomeInterestedIfNeeded();
    return true;
}

bool PeerConnection::OnSuggest(std::string_view payload) {
    if (payload.size() != 4) return false;
    int64_t index = ReadUint32(payload, 0);
    // A suggestion is kept only for a piece we lack and only while the set has room.
    if (index < m_bitPeerHas.Size() && LacksPiece(index) && HasRoomForHint(m_setSuggested)) m_setSuggested.insert(index);
    return true;
}

bool PeerConnection::OnReject(std::string_view payload) {
    if (payload.size() != 12) return false;
    int64_t index = ReadUint32(payload, 0);
    // The piece index and begin become one absolute offset: with pieces of 262144 bytes, index 2
    // and begin 16384 give 540672.
    ByteRange range{index * m_pHost->Core().Layout().PieceLength() + ReadUint32(payload, 4), ReadUint32(payload, 8)};
    // Only a reject that matches a pending request marks its piece as rejected.
    if (m_pipeline.Remove(range)) m_setRejected.insert(index);
    return true;
}

bool PeerConnection::OnAllowedFast(std::string_view payload) {
    if (payload.size() != 4) return false;
    int64_t index = ReadUint32(payload, 0);
    // Allowed-fast pieces that we already have, or that lie past the bitfield, are ignored.
    if (index >= m_bitPeerHas.Size() || !LacksPiece(index)) return true;
    if (!HasRoomForHint(m_setPeerAllowedFast)) return true;
    m_setPeerAllowedFast.insert(index);
    // When the peer has the piece, one block is asked for at once, even while it chokes us.
    if (m_bitPeerHas.Get(index)) RequestBlocks(1);
    return m_nState == kEstablished;
}

bool PeerConnection::OnExtended(std::string_view payload) {
    if (payload.empty()) return false;
    uint8_t extension = static_cast<uint8_t>(payload[0]);
    std::string_view body = payload.substr(1);
    if (extension == kExtensionHandshakeId) {
        ExtensionHandshake remote;
        if (!ParseExtensionHandshake(body, remote)) return false;
        // Kept whole: OnMetadataMessage needs the peer's ut_metadata id to answer.
        m_extensions = remote;
        if (!remote.m_strClient.empty()) m_strClient = remote.m_strClient;
        return true;
    }
    if (extension == kOurUtMetadataId) return OnMetadataMessage(body);
    if (extension == kOurUtPexId) {
        // Not offered for a private torrent; a peer that sends it anyway is ignored.
        if (!m_pHost->PeerExchangeAllowed()) return true;
        std::vector<PexPeer> peers;
        if (!ParsePeerExchange(body, peers)) return false;
        // Another peer's word is a hint, not a dial list: a peer that sent
        // thousands of addresses made us dial each within seconds.
        int64_t now = UnixTime();
        // At most one PEX message is used per kPexIntervalSeconds; the ones in between are dropped
        // whole.
        if (m_nLastPex != 0 && now - m_nLastPex < kPexIntervalSeconds) return true;
        m_nLastPex = now;
        if (peers.size() > kMaxPexPeersPerMessage) peers.resize(kMaxPexPeersPerMessage);
        auto alive = m_life.Watch();
        if (!peers.empty()) m_pHost->OnPexPeers(peers);
        return !alive.expired();
    }
    return true;
}

// A peer with only a magnet link asks us for the info dictionary, piece by
// piece. Each answer is at most one piece; a peer that asks and does not
// read is not read either (the channel's send cap), as with blocks.
bool PeerConnection::OnMetadataMessage(std::string_view body) {
    MetadataMessage message;
    if (!ParseMetadataMessage(body, message)) return false;
    // Data and rejects are answers to requests we never make here; a peer
    // that gave no id of its own for the extension cannot be answered.
    int64_t theirs = m_extensions.m_nUtMetadata;
    if (message.m_nType != kMetadataRequest || theirs <= 0 || theirs > 255) return true;
    const std::string* metadata = m_pHost->ServedMetadata();
    int64_t size = metadata != nullptr ? static_cast<int64_t>(metadata->size()) : 0;
    // Ceiling division: 40000 bytes give 3 pieces, so piece 3 is rejected. With no served metadata
    // the count is 0 and every request is rejected.
    int64_t pieces = (size + kMetadataPieceSize - 1) / kMetadataPieceSize;
    std::string payload;
    if (message.m_nPiece < 0 || message.m_nPiece >= pieces) {
        payload = EncodeMetadataMessage(kMetadataReject, message.m_nPiece);
    } else {
        payload = EncodeMetadataData(message.m_nPiece, size);
        // substr stops at the end, so the last piece is short: piece 2 of 40000 bytes starts at
        // 32768 and holds 7232 bytes.
        payload.append(std::string_view(*metadata).substr(static_cast<size_t>(message.m_nPiece * kMetadataPieceSize),
                                                          static_cast<size_t>(kMetadataPieceSize)));
    }
    std::string out;
    AppendExtended(out, static_cast<uint8_t>(theirs), payload);
    m_channel.Send(std::move(out));
    return true;
}

// ---- downloading ----

void PeerConnection::RequestBlocks(int64_t quota) {
    PiecePicker* picker = m_pHost->Picker();
    if (m_bSeedMode || picker == nullptr || m_channel.Stage() != kStageMessages) return;
    if (m_pipeline.Snubbed(TickCount())) return;
    // A negative quota means filling the pipeline up to its target.
    if (quota < 0) quota = m_pipeline.Target() - static_cast<int64_t>(m_pipeline.Size());
    if (quota <= 0) return;
    std::vector<ByteRange> blocks;
    if (!picker->Pick(*this, blocks, quota, -1)) return;
    int64_t pieceLength = m_pHost->Core().Layout().PieceLength();
    std::string out;
    for (const ByteRange& block : blocks) {
        // The picker may return a block already pending here, as endgame can; it is not requested
        // twice.
        if (m_pipeline.IsPending(block)) continue;
        m_pipeline.Add(block);
        // The absolute offset is split back into index and begin for the wire.
        AppendBlockMessage(out, kMsgRequest, static_cast<uint32_t>(block.m_nOffset / pieceLength),
                           static_cast<uint32_t>(block.m_nOffset % pieceLength),
                           static_cast<uint32_t>(block.m_nLength));
    }
    m_channel.Send(std::move(out));
}

// A peer that sat on its requests: they go back to the picker for others
// to fetch, and the peer is told it need not send them.
void PeerConnection::TakeBackRequests() {
    SendCancels(m_pipeline.TakeBack(TickCount()));
    DebugLog("peer %s: requests timed out", m_pPeer->AddressText().c_str());
}

void PeerConnection::SendCancels(const std::vector<ByteRange>& blocks) {
    int64_t pieceLength = m_pHost->Core().Layout().PieceLength();
    std::string out;
    for (const ByteRange& block : blocks)
        AppendBlockMessage(out, kMsgCancel, static_cast<uint32_t>(block.m_nOffset / pieceLength),
                           static_cast<uint32_t>(block.m_nOffset % pieceLength),
                           static_cast<uint32_t>(block.m_nLength));
    m_channel.Send(std::move(out));
}

void PeerConnection::CancelRequestsOutside(const std::vector<ByteRange>& keep) {
    // An empty keep list cancels nothing rather than everything.
    if (keep.empty() || m_channel.Stage() != kStageMessages) return;
    auto kept = [&keep](const ByteRange& block) {
        return std::any_of(keep.begin(), keep.end(), [&block](const ByteRange& range) {
            // The ranges are half-open: a block at 0 of length 16384 overlaps a range that starts
            // at 16383, but not one that starts at 16384.
            return block.m_nOffset < range.m_nOffset + range.m_nLength && range.m_nOffset < block.m_nOffset + block.m_nLength;
        });
    };
    std::vector<ByteRange> outside;
    for (const ByteRange& block : m_pipeline.Pending())
        if (!kept(block)) outside.push_back(block);
    if (outside.empty()) return;
    for (const ByteRange& block : outside) m_pipeline.Cancel(block);
    SendCancels(outside);
}

bool PeerConnection::OnPiece(PeerMessage& message) {
    const PieceLayout& layout = m_pHost->Core().Layout();
    int64_t index = message.m_nIndex;
    int64_t length = static_cast<int64_t>(message.m_strBlock.size());
    // A block past its piece, or longer than the piece, is a protocol fault and closes the
    // connection.
    if (index >= layout.PieceCount() || message.m_nBegin >= layout.PieceSize(index) ||
        length > layout.PieceSize(index)) {
        Close(kErrorBtInvalidMessage);
        return false;
    }
    ByteRange range{index * layout.PieceLength() + message.m_nBegin, length};
    // Never requested, or cleared by a choke: dropped without a word.
    if (!m_pipeline.Remove(range)) return true;
    ++m_nBlocksReceived;
    m_nDownloaded += length;
    m_downloadRate.Add(length);
    m_pipeline.AddSample(m_downloadRate.Rate());
    // The write can finish after this session ends; the weak pointer then expires and the
    // completion is ignored.
    std::weak_ptr<char> session = m_channel.WatchSession();
    bool queued = m_pHost->Core().WriteBlock(range.m_nOffset, std::move(message.m_strBlock), ContributorId(*m_pPeer),
                                             [this, session, index, length](int32_t error) {
                                                 if (session.expired() || error != 0) return;
                                                 OnWriteDone(index, length);
                                             });
    // Only queued writes count; OnWriteDone subtracts each one again.
    if (queued) m_nWriteBacklog += length;
    // Refilled in runs of an eighth of the target rather than one request
    // per block: the pipeline stays at least 7/8 full and the picker, which
    // rebuilds its view on every call, runs an eighth as often.
    int64_t target = m_pipeline.Target();
    // With a target of 64 the refill runs once 8 slots are free; with a target of 4 it runs at
    // every free slot, as max(1, 0) is 1.
    if (target - static_cast<int64_t>(m_pipeline.Size()) >= std::max<int64_t>(1, target / 8)) RequestBlocks();
    return m_nState == kEstablished;
}

void PeerConnection::OnWriteDone(int64_t piece, int64_t length) {
    // Judged before the subtraction: reading resumes only when this write takes the backlog from
    // at or above the cap to below it.
    bool paused = m_nWriteBacklog >= kMaxWriteBacklog;
    m_nWriteBacklog -= length;
    // Interest ends once this piece is had and our set of pieces equals the peer's.
    if (m_bAmInterested && !LacksPiece(piece) && m_pHost->Core().Pieces().Have() == m_bitPeerHas) {
        m_bAmInterested = false;
        std::string out;
        AppendSimple(out, kMsgNotInterested);
        m_channel.Send(std::move(out));
        m_channel.Flush();
    }
    if (paused && m_nWriteBacklog < kMaxWriteBacklog) m_channel.ReadAvailable();
}

// ---- uploading ----

bool PeerConnection::OnRequest(std::string_view payload) {
    if (payload.size() != 12) return false;
    UploadRequest request{ReadUint32(payload, 0), ReadUint32(payload, 4), ReadUint32(payload, 8)};
    const PieceLayout& layout = m_pHost->Core().Layout();
    // While we choke, only requests for our allowed-fast pieces get past this test.
    if (m_bAmChoking && m_setAllowedFast.count(request.m_nIndex) == 0) {
        // A request that crossed our choke on the wire: refused, not fatal.
        if (m_bFast) {
            std::string out;
            AppendBlockMessage(out, kMsgRejectRequest, request.m_nIndex, request.m_nBegin, request.m_nLength);
            m_channel.Send(std::move(out));
        }
        return true;
    }
    int64_t size = layout.PieceSize(request.m_nIndex);
    // Whole inside one piece, so a read never runs past the content.
    if (request.m_nIndex >= layout.PieceCount() || request.m_nBegin >= size || request.m_nLength == 0 ||
        request.m_nLength > kMaxPeerBlockLength || int64_t{request.m_nBegin} + request.m_nLength > size ||
        !m_pHost->Core().HasVerified(request.m_nIndex))
        return false;
    // A full queue rejects the request for Fast peers and drops it silently for others; neither
    // closes the connection.
    if (m_deqUploadQueue.size() >= kMaxUploadQueue) {
        if (m_bFast) {
            std::string out;
            AppendBlockMessage(out, kMsgRejectRequest, request.m_nIndex, request.m_nBegin, request.m_nLength);
            m_channel.Send(std::move(out));
        }
        return true;
    }
    m_deqUploadQueue.push_back(request);
    ServeUploads();
    return m_nState == kEstablished;
}

bool PeerConnection::OnCancel(std::string_view payload) {
    if (payload.size() != 12) return false;
    UploadRequest request{ReadUint32(payload, 0), ReadUint32(payload, 4), ReadUint32(payload, 8)};
    auto it = std::find(m_deqUploadQueue.begin(), m_deqUploadQueue.end(), request);
    if (it != m_deqUploadQueue.end()) m_deqUploadQueue.erase(it);
    return true;
}

void PeerConnection::ServeUploads() {
    // At most one read is in flight; OnBlockRead clears the flag and serves the next request.
    if (m_bReadPending || m_deqUploadQueue.empty() || m_channel.Stage() != kStageMessages) return;
    if (m_channel.QueuedBytes() >= kMaxUnsentUpload) return;  // the peer reads slower than we serve
    UploadRequest request = m_deqUploadQueue.front();
    std::string buffer;
    // 13 bytes of piece header: length, id, index and begin. The core writes the block after them,
    // at offset 13 of the buffer.
    buffer.reserve(13 + request.m_nLength);
    AppendPieceHeader(buffer, request.m_nIndex, request.m_nBegin, request.m_nLength);
    buffer.resize(13 + request.m_nLength);
    int64_t offset = int64_t{request.m_nIndex} * m_pHost->Core().Layout().PieceLength() + request.m_nBegin;
    m_bReadPending = true;
    std::weak_ptr<char> session = m_channel.WatchSession();
    m_pHost->Core().ReadBlock(offset, request.m_nLength, std::move(buffer), 13,
                              [this, session, request](int32_t error, std::string data) {
                                  if (!session.expired()) OnBlockRead(request, error, std::move(data));
                              });
}

void PeerConnection::OnBlockRead(UploadRequest request, int32_t error, std::string buffer) {
    m_bReadPending = false;
    if (error != 0) return;  // the core fails the task
    auto it = std::find(m_deqUploadQueue.begin(), m_deqUploadQueue.end(), request);
    if (it == m_deqUploadQueue.end()) return ServeUploads();  // cancelled meanwhile
    m_deqUploadQueue.erase(it);
    m_nUploaded += request.m_nLength;
    m_uploadRate.Add(request.m_nLength);
    // The buffer already holds the header and the block, and is sent as it is.
    m_channel.Send(std::move(buffer));
    auto alive = m_life.Watch();
    m_pHost->OnPayloadUploaded(request.m_nLength);
    // The host's callback may destroy this connection; so can the flush below, which is why the
    // watch is checked again after it.
    if (alive.expired()) return;
    m_channel.Flush();
    if (!alive.expired() && m_nState == kEstablished) ServeUploads();
}

}  // namespace quarvel
