/*
 * Turns tracker URLs into tracker objects and carries the HTTP side of the tracker protocol as
 * stateless functions. BuildAnnounceUrl writes the query with TrackerEscape and HexOfText.
 * ParseTrackerAnswer reads a bencoded reply into an announce delay and a peer list. Compact
 * answers are split into 6-byte records by CompactPeer, while dictionary-list answers go through
 * PeersOfList, which also keeps each peer id.
 */
#include "bittorrent/tracker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "bittorrent/http_tracker.h"
#include "bittorrent/udp_tracker.h"
#include "core/bencode.h"
#include "url/url.h"

namespace quarvel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Milliseconds added to a tracker's interval.
constexpr int64_t kIntervalSlackMs = 60;

// Two lower-case hex digits per byte, high nibble first, so the result is twice the input's
// length: "6881" becomes "36383831".
std::string HexOfText(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string DottedAddress(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = networkOrder;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// 6 bytes: the address in network order, then the port big-endian.
TrackerPeer CompactPeer(const char* bytes) {
    TrackerPeer peer;
    std::memcpy(&peer.m_nAddress, bytes, 4);
    // The caller must supply six readable bytes. Bytes 0x1A 0xE1 give port 0x1AE1 = 6881, while
    // the address is copied as is and stays in network order.
    peer.m_nPort = static_cast<uint16_t>(static_cast<unsigned char>(bytes[4]) << 8 | static_cast<unsigned char>(bytes[5]));
    return peer;
}

// Returns every entry or none. Each entry must be a dictionary with a string "peer id", a dotted
// IPv4 string "ip" and an integer "port" from 0 to 65535.
std::vector<TrackerPeer> PeersOfList(const BencodeList& list) {
    std::vector<TrackerPeer> peers;
    for (const auto& item : list.Items()) {
        // One element of another shape spoils the whole list.
        if (item->Type() != kBencodeDictionary) return {};
        const auto& entry = static_cast<const BencodeDictionary&>(*item);
        const BencodeValue* id = entry.Find("peer id");
        const BencodeValue* ip = entry.Find("ip");
        const BencodeValue* port = entry.Find("port");
        std::string idText, ipText;
        int64_t portNumber = 0;
        if (!id || !ip || !port || !id->GetString(idText) || !ip->GetString(ipText) || !port->GetInteger(portNumber))
            return {};
        TrackerPeer peer;
        // A dotted address only: a name here would make the task resolve
        // whatever a tracker writes.
        if (portNumber < 0 || portNumber > 65535 || inet_pton(AF_INET, ipText.c_str(), &peer.m_nAddress) != 1)
            return {};
        peer.m_nPort = static_cast<uint16_t>(portNumber);
        peer.m_strPeerId = idText;
        peers.push_back(std::move(peer));
    }
    return peers;
}

}  // namespace

// A URL that fails to parse also gets an HTTP tracker.
std::unique_ptr<Tracker> CreateTracker(NetworkThread* thread, const std::string& url, const AnnounceInfo* info,
                                       ListenPortInfo* port, TrackerOwner* owner) {
    Url parsed;
    if (parsed.Parse(url) && parsed.m_nScheme == kSchemeUdp)
        return std::make_unique<UdpTracker>(thread, url, info, port, owner);
    return std::make_unique<HttpTracker>(thread, url, info, port, owner);
}

std::string TrackerEscape(std::string_view bytes) {
    std::string out;
    // Three bytes per input byte covers the case where every byte is escaped; a "/" (0x2F), for
    // example, becomes "%2f".
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '\'';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 15];
        }
    }
    return out;
}

std::string BuildAnnounceUrl(std::string_view trackerUrl, const AnnounceInfo& info, uint16_t port,
                             uint16_t localPort, uint32_t localAddress) {
    std::string url(trackerUrl);
    // A tracker URL with a query of its own (a private tracker's key) keeps
    // it: a second "?" would run our parameters into its last value.
    url += trackerUrl.find('?') == std::string_view::npos ? "?" : "&";
    url += "info_hash=" + TrackerEscape(info.m_strInfoHash);
    url += "&peer_id=" + TrackerEscape(info.m_strPeerId);
    url += "&port=" + std::to_string(port);
    url += "&uploaded=" + std::to_string(info.m_nUploaded);
    url += "&downloaded=" + std::to_string(info.m_nDownloaded);
    url += "&left=" + std::to_string(info.m_nLeft);
    url += "&compact=1&numwant=200";
    url += "&lpk=" + HexOfText(std::to_string(localPort));
    url += "&lik=" + HexOfText(DottedAddress(localAddress));
    // The event follows only the bytes left: a download still missing bytes announces "started", a
    // finished one "completed".
    url += info.m_nLeft != 0 ? "&event=started" : "&event=completed";
    return url;
}

TrackerAnswer ParseTrackerAnswer(std::string_view body) {
    TrackerAnswer answer;
    BencodeInput input(body);
    std::unique_ptr<BencodeValue> value = ParseBencodeValue(input);
    // Anything but a bencoded dictionary leaves m_bValid false and the delay 0. From here on the
    // answer is valid even if it names no peers.
    if (!value || value->Type() != kBencodeDictionary) return answer;
    answer.m_bValid = true;
    const auto& dictionary = static_cast<const BencodeDictionary&>(*value);
    int64_t interval = kMaxAnnounceInterval;
    const BencodeValue* intervalValue = dictionary.Find("interval");
    if (intervalValue == nullptr || !intervalValue->GetInteger(interval)) interval = kMaxAnnounceInterval;
    // Seconds to milliseconds, with slack, and never above five minutes. Nor
    // below half a minute: an interval of 0 would have us announce in a loop.
    interval = std::clamp<int64_t>(interval, kMinAnnounceInterval, kMaxAnnounceInterval);
    // A missing or non-integer interval counts as 300. An interval of 10 becomes 30, giving 30060
    // ms, and none gives 300060 ms; both are then capped by HttpTracker::kMaxAnnounceDelay.
    answer.m_nIntervalMs = std::min<int64_t>(interval * 1000 + kIntervalSlackMs, HttpTracker::kMaxAnnounceDelay);

    const BencodeValue* peers = dictionary.Find("peers");
    if (peers == nullptr) return answer;
    if (peers->Type() == kBencodeList) {
        answer.m_peers = PeersOfList(static_cast<const BencodeList&>(*peers));
        return answer;
    }
    std::string compact;
    // A compact string whose length is not a multiple of six yields no peers at all; 12 bytes give
    // two peers.
    if (!peers->GetString(compact) || compact.size() % 6 != 0) return answer;
    std::string local;
    const BencodeValue* lpeers = dictionary.Find("lpeers");
    // "lpeers" pairs with "peers" record by record, so it is used only when both strings have the
    // same length. Otherwise the local fields stay 0.
    bool withLocal = lpeers != nullptr && lpeers->GetString(local) && local.size() == compact.size();
    for (size_t at = 0; at < compact.size(); at += 6) {
        TrackerPeer peer = CompactPeer(compact.data() + at);
        if (withLocal) {
            TrackerPeer second = CompactPeer(local.data() + at);
            peer.m_nLocalAddress = second.m_nAddress;
            peer.m_nLocalPort = second.m_nPort;
        }
        answer.m_peers.push_back(std::move(peer));
    }
    return answer;
}

}  // namespace quarvel
