/*
 * Reads and writes the browsers' length-prefixed frames on raw descriptors, and turns one JSON
 * message into a checked LinkRequest. ReadFrame reports a failed read as a status rather than
 * throwing. ParseLinkRequest checks the JSON's shape and field types first, then filters the
 * links, then checks for control characters and the referer's scheme. It writes the request only
 * when every check passes. ResultJson and ErrorJson build the replies that MakeFrame wraps for the
 * browser.
 */
#include "browser/native_message.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "browser/link_schemes.h"
#include "text/text.h"

namespace pellago {

namespace {

using Json = nlohmann::json;

// Reads up to `size` bytes; fewer only at the end of input or on an error.
size_t ReadFully(int fd, char* buffer, size_t size, bool& failed) {
    // A read of 0 (end of input) or a failing read other than EINTR stops the loop, so the caller
    // learns how many bytes arrived first.
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Any C0 control or DEL; `allowed` lists the ones that may stay.
bool HasControl(std::string_view text, std::string_view allowed = {}) {
    // Bytes of 0x80 and above pass, so multi-byte UTF-8 characters are never taken for controls;
    // tab counts as one unless listed in allowed.
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte == 0x7f) && allowed.find(c) == std::string_view::npos) return true;
    }
    return false;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// A missing key is an empty text; present, it must be a string.
bool OptionalString(const Json& object, const char* key, std::string& value, std::string& error) {
    // A JSON null counts as missing and leaves value as it was; a number or an object sets error,
    // naming the key.
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) {
        error = std::string("\"") + key + "\" is not a string";
        return false;
    }
    value = found->get<std::string>();
    return true;
}

}  // namespace

Frame ReadFrame(int fd, size_t limit) {
    Frame frame;
    char header[4];
    bool failed = false;
    // Nothing read is a clean end and keeps the default kEnd, one to three bytes is a cut frame,
    // and a read error wins over both.
    size_t got = ReadFully(fd, header, sizeof header, failed);
    if (failed) {
        frame.m_status = FrameStatus::kReadError;
        return frame;
    }
    if (got == 0) return frame;  // kEnd
    if (got < sizeof header) {
        frame.m_status = FrameStatus::kTruncated;
        return frame;
    }
    uint32_t length = 0;
    std::memcpy(&length, header, sizeof length);  // the machine's own byte order
    // Checked before the resize, so a huge declared length allocates nothing; a length equal to
    // the limit is still read.
    if (length > limit) {
        frame.m_status = FrameStatus::kTooLarge;
        return frame;
    }
    frame.m_strBody.resize(length);
    got = ReadFully(fd, frame.m_strBody.data(), length, failed);
    if (failed) frame.m_status = FrameStatus::kReadError;
    else if (got < length) frame.m_status = FrameStatus::kTruncated;
    else frame.m_status = FrameStatus::kComplete;
    // A body is returned only with kComplete; partial bytes are dropped so nobody parses them by
    // mistake.
    if (frame.m_status != FrameStatus::kComplete) frame.m_strBody.clear();
    return frame;
}

// Example: the text {} becomes the bytes 02 00 00 00 followed by {} on a little-endian machine, as
// ReadFrame expects.
std::string MakeFrame(std::string_view json) {
    auto length = static_cast<uint32_t>(json.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame += json;
    return frame;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes would never make progress, so it fails like an error.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ParseLinkRequest(std::string_view json, LinkRequest& request, std::string& error) {
    // Invalid UTF-8 inside a string fails the parse too.
    Json message = Json::parse(json.begin(), json.end(), nullptr, false);
    if (message.is_discarded()) {
        error = "the message is not JSON";
        return false;
    }
    if (!message.is_object()) {
        error = "the message is not an object";
        return false;
    }
    auto url = message.find("url");
    if (url == message.end() || !url->is_string()) {
        error = "\"url\" is missing or not a string";
        return false;
    }
    std::string referer;
    std::string cookie;
    std::string requestData;
    if (!OptionalString(message, "referer", referer, error) || !OptionalString(message, "cookie", cookie, error) ||
        !OptionalString(message, "requestData", requestData, error))
        return false;
    int method = 0;
    if (auto found = message.find("method"); found != message.end() && !found->is_null()) {
        // nlohmann does not count booleans or floats as integers, so true and 1.0 are refused;
        // only 0 and 1 pass.
        if (!found->is_number_integer() || (found->get<int64_t>() != 0 && found->get<int64_t>() != 1)) {
            error = "\"method\" is not 0 or 1";
            return false;
        }
        method = static_cast<int>(found->get<int64_t>());
    }

    // Only download links go on; a page's other links (mail, scripts,
    // local files) stay in the browser.
    std::string links;
    std::string_view text = url->get_ref<const std::string&>();
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view piece = quarvel::TrimWhitespace(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (piece.empty() || HasControl(piece) || !IsDownloadLinkText(piece)) continue;
        if (!links.empty()) links += '\n';
        links += piece;
    }
    if (links.empty()) {
        error = "no download link";
        return false;
    }
    // A line break would start a header of its own; a NUL cannot cross D-Bus.
    if (HasControl(referer) || HasControl(cookie)) {
        error = "\"referer\" or \"cookie\" holds a control character";
        return false;
    }
    // Only NUL is refused here, so the request data may hold line breaks that the referer and
    // cookie may not.
    if (requestData.find('\0') != std::string::npos) {
        error = "\"requestData\" holds a NUL";
        return false;
    }
    if (!StartsWithNoCase(referer, "http://") && !StartsWithNoCase(referer, "https://")) referer.clear();

    // Only reached after every check, so on any false return the request keeps its former
    // contents.
    request.m_strUrl = std::move(links);
    request.m_strReferer = std::move(referer);
    request.m_strCookie = std::move(cookie);
    request.m_strRequestData = std::move(requestData);
    request.m_nMethod = method;
    return true;
}

std::string ResultJson(int result) { return Json{{"result", result}}.dump(); }

std::string ErrorJson(std::string_view error) {
    // dump() refuses invalid UTF-8 by default; the texts are ours, but be sure.
    return Json{{"error", std::string(error)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pellago
