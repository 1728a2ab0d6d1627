#include "url/content_decoder.h"

#include <algorithm>

#include "core/error_codes.h"

namespace quarvel {

namespace {

std::string LowerTrimmed(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

ContentDecoder::Coding ContentDecoder::CodingOf(std::string_view contentEncoding) {
    std::string coding = LowerTrimmed(contentEncoding);
    if (coding == "gzip" || coding == "x-gzip") return kGzip;
    if (coding == "deflate") return kDeflate;
    return kIdentity;
}

ContentDecoder::Coding ContentDecoder::CodingFor(const HttpRequest& request, const HttpResponseHead& head) {
    bool offered = false;
    for (const auto& [name, value] : request.m_mapHeaders) {
        if (LowerTrimmed(name) != "accept-encoding") continue;
        std::string accepted = LowerTrimmed(value);
        offered = offered || accepted.find("gzip") != std::string::npos ||
                  accepted.find("deflate") != std::string::npos;
    }
    if (!offered) return kIdentity;
    for (const auto& [name, value] : head.m_mapHeaders)
        if (LowerTrimmed(name) == "content-encoding") return CodingOf(value);
    return kIdentity;
}

ContentDecoder::ContentDecoder(Coding coding) : m_nCoding(coding) {}

ContentDecoder::~ContentDecoder() {
    if (m_nState != kStateNew) inflateEnd(&m_z);
}

void ContentDecoder::Fail(int32_t code) {
    m_nState = kStateError;
    SetError(code);
}

bool ContentDecoder::Init() {
    if (m_nState != kStateNew) return !Failed();
    // 15 + 16: a gzip header and trailer around the deflate data.
    int bits = m_nCoding == kGzip ? 15 + 16 : -15;
    if (inflateInit2(&m_z, bits) != Z_OK) {
        m_nState = kStateError;  // nothing for inflateEnd to free
        SetError(kErrorZlibInitFailed);
        return false;
    }
    m_pOutput = std::make_unique<char[]>(kOutputPiece);
    m_nState = m_nCoding == kDeflate ? kStateDetect : kStateRunning;
    return true;
}

bool ContentDecoder::Feed(std::string_view input, const Sink& sink) {
    return Feed(input, sink, nullptr) == kFed;
}

ContentDecoder::FeedResult ContentDecoder::Feed(std::string_view fresh, const Sink& sink,
                                                const std::function<bool()>& mayProduce) {
    if (m_nState == kStateNew && !Init()) return kFailed;
    if (Failed()) return kFailed;
    // Held input comes first; no new input arrives while some is held. Held
    // with no input left means zlib itself still has output to give.
    bool resuming = m_bHeld;
    m_bHeld = false;
    std::string held = std::move(m_strHeld);
    m_strHeld.clear();
    if (!held.empty()) held.append(fresh);
    std::string_view input = held.empty() ? fresh : std::string_view(held);
    if (Done() || (input.empty() && !resuming)) return kFed;
    m_bStarted = true;
    if (m_nState == kStateDetect) {
        size_t take = std::min(2 - m_strPrefix.size(), input.size());
        m_strPrefix.append(input.substr(0, take));
        input.remove_prefix(take);
        if (m_strPrefix.size() < 2) return kFed;
        // "deflate" means zlib data (RFC 9110) but many servers send it raw;
        // a valid zlib header tells the two apart.
        unsigned cmf = static_cast<unsigned char>(m_strPrefix[0]);
        unsigned flg = static_cast<unsigned char>(m_strPrefix[1]);
        if ((cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && inflateReset2(&m_z, 15) != Z_OK) {
            Fail(kErrorZlibInflateFailed);
            return kFailed;
        }
        m_nState = kStateRunning;
        // The two bytes go in ahead of the rest, as one piece of input.
        std::string joined = std::move(m_strPrefix);
        joined.append(input);
        return Inflate(joined, sink, mayProduce);
    }
    return Inflate(input, sink, mayProduce);
}

ContentDecoder::FeedResult ContentDecoder::Inflate(std::string_view input, const Sink& sink,
                                                   const std::function<bool()>& mayProduce) {
    m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    m_z.avail_in = static_cast<uInt>(input.size());
    for (;;) {
        if (mayProduce && !mayProduce()) {
            m_strHeld.assign(reinterpret_cast<const char*>(m_z.next_in), m_z.avail_in);
            m_bHeld = true;
            return kHeld;
        }
        m_z.next_out = reinterpret_cast<Bytef*>(m_pOutput.get());
        m_z.avail_out = static_cast<uInt>(kOutputPiece);
        int result = inflate(&m_z, Z_NO_FLUSH);
        size_t produced = kOutputPiece - m_z.avail_out;
        if (result == Z_STREAM_END) {
            m_nState = kStateDone;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            Fail(kErrorZlibInflateFailed);
            return kFailed;
        }
        bool full = m_z.avail_out == 0;
        // The sink may destroy this decoder: nothing of it is touched after a false.
        if (produced > 0 && !sink(m_pOutput.get(), produced)) return kStopped;
        if (Done()) return kFed;
        // A full output buffer may hide more output; otherwise all input is used.
        if (!full) return kFed;
    }
}

}  // namespace quarvel
