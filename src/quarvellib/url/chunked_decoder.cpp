/*
 * Decodes the chunked transfer coding one state at a time, so input may be split anywhere and each
 * call resumes where the last one stopped. Size lines and trailer lines collect in m_strLine
 * across calls through ReadLine. OnSizeLine parses each size line and picks the next state: data
 * for a positive size, trailers for zero. Data bytes go straight to `out`, counted down in
 * m_nRemaining. The CRLF after each chunk is checked byte by byte. Once done or failed, Feed takes
 * no more bytes.
 */
#include "url/chunked_decoder.h"

#include <algorithm>
#include <charconv>

#include "core/error_codes.h"

namespace quarvel {

// The count returned lets the caller keep any bytes that follow the body.
size_t ChunkedDecoder::Feed(std::string_view input, std::string& out) {
    size_t pos = 0;
    while (pos < input.size()) {
        switch (m_nState) {
        case kStateSizeLine:
            if (ReadLine(input, pos)) OnSizeLine();
            break;
        case kStateData: {
            // Example: 10 bytes left in the chunk and 4 in input gives take 4, leaving 6 for the
            // next call.
            size_t take = static_cast<size_t>(
                std::min<uint64_t>(static_cast<uint64_t>(m_nRemaining), input.size() - pos));
            out.append(input.substr(pos, take));
            pos += take;
            m_nRemaining -= static_cast<int64_t>(take);
            if (m_nRemaining == 0) m_nState = kStateDataEnd;
            break;
        }
        case kStateDataEnd:
            // Byte by byte, so a CR and LF split across calls is still matched. m_strLine is empty
            // here because OnSizeLine cleared it.
            m_strLine += input[pos++];
            if (m_strLine.size() == 2) {
                if (m_strLine != "\r\n") {
                    Fail(kErrorInvalidHttpChunkedResponse);
                    break;
                }
                m_strLine.clear();
                m_nState = kStateSizeLine;
            }
            break;
        case kStateTrailer: {
            size_t before = pos;
            bool line = ReadLine(input, pos);
            // The count includes each line's CRLF and adds up across all trailer lines.
            m_nTrailerBytes += pos - before;
            if (m_nTrailerBytes > kMaxTrailer) {
                Fail(kErrorBufferOverflow);
                break;
            }
            if (line) {
                // Only the empty line ends the body; every other trailer line is dropped.
                if (m_strLine == "\r\n") m_nState = kStateDone;
                m_strLine.clear();
            }
            break;
        }
        case kStateDone:
        case kStateError:
            return pos;
        }
    }
    return pos;
}

void ChunkedDecoder::Reset() {
    m_nState = kStateSizeLine;
    m_nRemaining = 0;
    m_nTrailerBytes = 0;
    m_strLine.clear();
    SetError(0);
}

// Moves bytes into m_strLine until it ends with CRLF; true when it does.
// A bare LF does not end a line here and stays part of it.
bool ChunkedDecoder::ReadLine(std::string_view input, size_t& pos) {
    while (pos < input.size()) {
        // The window caps m_strLine at kMaxLine. Example: with 4090 bytes held and no LF in the
        // next 6, the line reaches 4096 and fails.
        std::string_view window = input.substr(pos, kMaxLine - m_strLine.size());
        size_t lf = window.find('\n');
        size_t take = lf == std::string_view::npos ? window.size() : lf + 1;
        m_strLine.append(window.substr(0, take));
        pos += take;
        if (lf != std::string_view::npos && m_strLine.ends_with("\r\n")) return true;
        if (m_strLine.size() >= kMaxLine) {
            Fail(kErrorBufferOverflow);
            return false;
        }
    }
    return false;
}

void ChunkedDecoder::OnSizeLine() {
    std::string_view line = m_strLine;
    // A blank line leaves nothing for from_chars to read, so it fails.
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) start = line.size();
    int64_t size = 0;
    // Chunk extensions after the number are ignored; anything else after it
    // is not a size line. A size that is negative or beyond int64 is
    // refused, never wrapped into a usable count.
    auto [end, ec] = std::from_chars(line.data() + start, line.data() + line.size(), size, 16);
    std::string_view rest = line.substr(static_cast<size_t>(end - line.data()));
    // When only blanks are left, find gives npos and the min makes `rest` empty, which fails
    // below.
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t")));
    // "1a;ext=x\r\n" is a 26-byte chunk, but "1a x\r\n" is refused.
    bool tail = rest == "\r\n" || rest.starts_with(';');
    m_strLine.clear();
    // from_chars accepts a leading minus for a signed type, so "-5" parses and must be refused
    // here.
    if (ec != std::errc() || size < 0 || !tail) {
        Fail(kErrorInvalidHttpChunkedResponse);
    } else if (size == 0) {
        m_nState = kStateTrailer;
    } else {
        m_nRemaining = size;
        m_nState = kStateData;
    }
}

// The error state makes Feed return without taking further input until Reset.
void ChunkedDecoder::Fail(int32_t code) {
    m_nState = kStateError;
    SetError(code);
}

}  // namespace quarvel
