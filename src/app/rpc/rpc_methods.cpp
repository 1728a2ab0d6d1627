/*
 * Answers JSON-RPC 2.0 text in the aria2.* and system.* method set over the program's task list.
 * HandleText bounds the nesting, parses the text and refreshes the task handles, then passes each
 * request to Dispatch. Dispatch copies the id and turns a thrown Failure or json exception into an
 * error object. Call checks the token, then the method name, then runs the method. Tasks are named
 * by random 64-bit handles kept in two inverse maps that Refresh trims to the live task list.
 * Removed tasks leave a frozen status in m_removed for later queries, and TakeNotifications
 * compares each handle's status with the previous poll to produce event messages.
 */
#include "rpc/rpc_methods.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "model/file_util.h"
#include "model/tasks_manager.h"
#include "model/torrent_contents.h"
#include "model/text_convert.h"

namespace pellago::rpc {

using nlohmann::json;

namespace {

// Returned as "version" by aria2.getVersion.
constexpr const char* kVersion = "1.37.0";

// The methods in the order system.listMethods names them.
constexpr const char* kMethodNames[] = {
    "aria2.addUri",        "aria2.addTorrent",   "aria2.remove",       "aria2.forceRemove",     "aria2.pause",
    "aria2.forcePause",    "aria2.pauseAll",     "aria2.forcePauseAll",   "aria2.unpause",
    "aria2.unpauseAll",    "aria2.tellStatus",   "aria2.getUris",         "aria2.getFiles",
    "aria2.getPeers",      "aria2.tellActive",   "aria2.tellWaiting",     "aria2.tellStopped",
    "aria2.changeOption",  "aria2.changeGlobalOption", "aria2.getGlobalStat", "aria2.getVersion",
    "system.multicall",    "system.listMethods", "system.listNotifications",
};

// Thrown by Fail and caught in Dispatch and in system.multicall, where its code and message become
// the error object; the code defaults to kErrorFailure (1).
struct Failure {
    int m_nCode;
    std::string m_strMessage;
};

[[noreturn]] void Fail(std::string message, int code = kErrorFailure) { throw Failure{code, std::move(message)}; }

// Zero-padded to 16 lowercase hex digits, so handle 255 becomes "00000000000000ff"; the 17th byte
// holds snprintf's terminator. ParseGid reads this form back.
std::string Hex16(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Takes exactly 16 hex digits in either case, so "00000000000000FF" and "00000000000000ff" both
// give 255. Sixteen 4-bit shifts fill the 64 bits exactly, so nothing overflows. On false, value
// may hold a partial result.
bool ParseGid(const std::string& text, uint64_t& value) {
    if (text.size() != 16) return false;
    value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return true;
}

// "1024", "100K", "2M": bytes per second as the options take them.
int64_t ParseByteSize(const json& value) {
    // Unsigned JSON numbers become decimal text so both forms share one path. Negative or
    // fractional numbers and other types give empty text and fail. The 15-character cap keeps
    // stoll in range.
    std::string text = value.is_string() ? value.get<std::string>() : value.is_number_unsigned() ? std::to_string(value.get<uint64_t>()) : "";
    if (text.empty() || text.size() > 15) Fail("Bad number");
    int64_t unit = 1;
    char last = text.back();
    if (last == 'k' || last == 'K') unit = 1024;
    if (last == 'm' || last == 'M') unit = 1024 * 1024;
    if (unit != 1) text.pop_back();
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) Fail("Bad number");
    int64_t number = std::stoll(text);
    // The check runs before the multiply, so the product never passes 2^40 bytes. For example,
    // "1024M" passes because 1024 ≤ 2^40 / 2^20 = 1048576, and it returns 1073741824.
    if (number > (int64_t{1} << 40) / unit) Fail("Bad number");
    return number * unit;
}

// A string parameter, or a Failure naming `what`: a number given as the URI fails with "Bad URI".
std::string Text(const json& value, const char* what) {
    if (!value.is_string()) Fail(std::string("Bad ") + what);
    return value.get<std::string>();
}

}  // namespace

// The handle and frozen status of a task taken out by aria2.remove or forceRemove. Entries are
// kept in removal order.
struct RpcMethods::Removed {
    uint64_t m_nGid;
    json m_status;
};

// Loops over the whole length of `given` whatever `secret` holds, reading `secret` modulo its size
// so no index runs past it. A length mismatch sets the difference up front. Each store to the
// volatile byte must happen, so the loop always runs to the end. An empty secret never matches.
bool SecretsEqual(std::string_view given, std::string_view secret) {
    volatile unsigned char difference = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        unsigned char other = secret.empty() ? 0 : static_cast<unsigned char>(secret[i % secret.size()]);
        difference = difference | (static_cast<unsigned char>(given[i]) ^ other);
    }
    return difference == 0 && !secret.empty();
}

// Trailing '=' are stripped, so padded and unpadded text decode alike. An '=' elsewhere hits the
// -1 branch and fails.
bool DecodeBase64(std::string_view text, size_t limit, std::string& out) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A remainder of 1 leaves 6 bits, which cannot make a byte. The size test rejects far-too-long
    // text before any decoding, and the exact limit is checked at the end.
    if (text.size() % 4 == 1 || text.size() / 4 * 3 > limit + 3) return false;
    out.clear();
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
                  : c == '+' ? 62 : c == '/' ? 63 : -1;
        if (value < 0) return false;
        bits = bits << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Leftover groups: two characters carry 12 bits, one byte ("TQ" gives "M"); three carry 18
    // bits, two bytes ("TWE" gives bits 79236, then 79236>>10 = 77 'M' and the low byte of
    // 79236>>2 = 97 'a').
    if (count == 2) out.push_back(static_cast<char>(bits >> 4));
    if (count == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    return out.size() <= limit;
}

// Scans without parsing: brackets inside strings are skipped, and a backslash hides the next
// character so an escaped quote does not end the string. It returns as soon as the depth passes
// `limit`, so for "[[1],{}]" it gives 2. Stray closers can drive the depth negative.
int JsonDepth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

// Keeps references to the task list and host, which must outlive this object.
RpcMethods::RpcMethods(TasksManager& tasks, RpcHost& host, std::string secret)
    : m_tasks(tasks), m_host(host), m_strSecret(std::move(secret)) {}

// Defined here because Removed is complete only in this file, and destroying unique_ptr<Removed>
// needs the complete type.
RpcMethods::~RpcMethods() = default;

// A known task keeps its handle. A new one gets a random nonzero value not yet in use, and both
// maps are written together so each stays the other's inverse.
std::string RpcMethods::GidOf(CTask* task) {
    auto it = m_gidOfTask.find(task);
    if (it != m_gidOfTask.end()) return Hex16(it->second);
    uint64_t gid = 0;
    while (gid == 0 || m_taskOfGid.count(gid) != 0) {
        // If getrandom fails, gid is stepped by a fixed multiply-and-add, so the loop still
        // reaches a new nonzero value.
        if (getrandom(&gid, sizeof gid, 0) != sizeof gid) gid = (gid * 6364136223846793005ULL) + 1442695040888963407ULL;
    }
    m_gidOfTask[task] = gid;
    m_taskOfGid[gid] = task;
    return Hex16(gid);
}

// Tasks come and go through the window too: handles follow the list, and a
// task that left it loses its handle, so a stale one names nothing.
void RpcMethods::Refresh() {
    // Each listed task gets a handle through GidOf. Because GidOf adds only listed tasks, the two
    // sizes differ only when the maps still hold a task gone from the list, and then both maps are
    // rebuilt from `kept`.
    std::list<CTask*> all = m_tasks.GetAllTasks();
    std::unordered_map<CTask*, uint64_t> kept;
    kept.reserve(all.size());
    for (CTask* task : all) {
        GidOf(task);
        kept[task] = m_gidOfTask[task];
    }
    if (kept.size() != m_gidOfTask.size()) {
        m_gidOfTask = std::move(kept);
        m_taskOfGid.clear();
        for (auto [task, gid] : m_gidOfTask) m_taskOfGid[gid] = task;
    }
}

// Separates a malformed handle ("Bad GID") from a well-formed one that names no live task.
CTask* RpcMethods::TaskOf(const std::string& gid) const {
    uint64_t value = 0;
    if (!ParseGid(gid, value)) Fail("Bad GID " + gid);
    auto it = m_taskOfGid.find(value);
    if (it == m_taskOfGid.end()) Fail("GID " + gid + " is not found");
    return it->second;
}

// Folders given over the remote control stay in the user's home: a caller
// must not make us write into /etc or another user's files.
std::filesystem::path RpcMethods::CheckedFolder(const std::string& text) const {
    // Normalised first, so "/home/u/a/../../etc" becomes "/etc", whose path relative to home
    // starts with ".." and is refused. A relative path is refused too, while home itself (relative
    // ".") is accepted.
    std::filesystem::path folder = std::filesystem::path(text).lexically_normal();
    auto rel = folder.lexically_relative(m_host.HomeFolder().lexically_normal());
    if (!folder.is_absolute() || rel.empty() || rel.native().starts_with(".."))
        Fail("The save folder must lie in the user's home folder");
    return folder;
}

// Order matters. Waiting wins first. A task with an engine handle counts as active unless it
// errored or is a completed non-torrent, so a finished torrent still attached reports "active"
// while a finished URL download reports "complete". Anything left over is "paused".
std::string RpcMethods::StatusName(CTask* task) const {
    TaskState state = task->GetState();
    if (task->IsWaiting()) return "waiting";
    if (task->m_hEngineTask != nullptr && state != kTaskError && (state != kTaskCompleted || task->m_nType == kTaskTypeBittorrent))
        return "active";
    if (state == kTaskCompleted || task->m_bCompleted) return "complete";
    if (state == kTaskError) return "error";
    return "paused";
}

// Builds the full status with every number as decimal text, then filters it by `keys`.
json RpcMethods::Status(CTask* task, const json& keys) {
    std::string status = StatusName(task);
    bool running = task->m_hEngineTask != nullptr;
    // A torrent's own save path is its top folder or file; the protocol's
    // "dir" is the folder it lies in.
    std::string dir = Utf16ToUtf8(task->m_nType == kTaskTypeBittorrent
                                      ? static_cast<CBittorrentTask*>(task)->m_createParameter.m_strSaveFolder
                                      : task->GetSavePath());
    json file = {{"index", "1"},
                 {"path", Utf16ToUtf8(task->GetFullPath())},
                 {"length", std::to_string(std::max<int64_t>(task->GetTotalSize(), 0))},
                 {"completedLength", std::to_string(task->GetDownloadedBytes())},
                 {"selected", "true"},
                 {"uris", json::array()}};
    if (task->m_nType == kTaskTypeUrl) {
        auto* url = static_cast<CUrlTask*>(task);
        file["uris"].push_back({{"uri", Utf16ToUtf8(url->m_createParameter.m_strUrl)}, {"status", "used"}});
    }
    // With no positive block size, pieceLength reports 1048576 and numPieces 0. Otherwise
    // numPieces rounds up: 2500000 bytes in 1048576-byte pieces gives 3.
    int64_t pieceLength = task->GetBlockSize();
    int64_t total = std::max<int64_t>(task->GetTotalSize(), 0);
    json all = {{"gid", GidOf(task)},
                {"status", status},
                {"totalLength", std::to_string(total)},
                {"completedLength", std::to_string(task->GetDownloadedBytes())},
                {"uploadLength", "0"},
                {"downloadSpeed", std::to_string(running ? task->GetDownloadSpeed() : 0)},
                {"uploadSpeed", "0"},
                {"connections", running && status == "active" ? "1" : "0"},
                {"pieceLength", std::to_string(pieceLength > 0 ? pieceLength : 1048576)},
                {"numPieces", std::to_string(pieceLength > 0 ? (total + pieceLength - 1) / pieceLength : 0)},
                {"dir", dir},
                {"files", json::array({file})}};
    // Only error and complete tasks carry errorCode and errorMessage.
    if (status == "error") {
        all["errorCode"] = std::to_string(task->GetErrorCode());
        all["errorMessage"] = Utf16ToUtf8(task->GetErrorText());
    } else if (status == "complete") {
        all["errorCode"] = "0";
        all["errorMessage"] = "";
    }
    if (task->m_nType == kTaskTypeBittorrent) {
        all["infoHash"] = Utf16ToUtf8(task->GetInfoHashText());
        all["numSeeders"] = "0";
        all["seeder"] = task->IsCompleted() ? "true" : "false";
    }
    // A non-array or empty key list returns everything. Unknown and non-string keys are skipped
    // silently.
    if (!keys.is_array() || keys.empty()) return all;
    json some = json::object();
    for (const json& key : keys)
        if (key.is_string() && all.contains(key.get<std::string>())) some[key.get<std::string>()] = all[key.get<std::string>()];
    return some;
}

// Malformed text and failed parses both answer with id null.
std::string RpcMethods::HandleText(std::string_view text) {
    auto error = [](int code, const char* message) {
        return json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", message}}}}.dump();
    };
    // The depth check runs before the recursive parser ever sees the text.
    if (JsonDepth(text, kMaxJsonDepth) > kMaxJsonDepth) return error(kErrorParse, "Parse error.");
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded()) return error(kErrorParse, "Parse error.");
    // Runs once per text, before any request, so every handle in a batch is resolved against the
    // current task list.
    Refresh();
    if (request.is_array()) {
        if (request.empty()) return error(kErrorInvalidRequest, "Invalid Request.");
        json answers = json::array();
        for (const json& one : request) {
            json answer = Dispatch(one);
            if (!answer.is_null()) answers.push_back(std::move(answer));
        }
        // Notifications yield null and are dropped, and a batch made only of them answers with
        // empty text. The replace handler keeps invalid UTF-8 in task names from throwing during
        // dump.
        return answers.empty() ? std::string() : answers.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    json answer = Dispatch(request);
    return answer.is_null() ? std::string() : answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The id is copied whatever its type. A request that is not an object, or whose method is not a
// string, is an invalid request. Absent params become an empty array, and params of another type,
// such as an object, get -32602.
json RpcMethods::Dispatch(const json& request) {
    json id = nullptr;
    if (request.is_object() && request.contains("id")) id = request["id"];
    auto answer = [&](json body) {
        body["jsonrpc"] = "2.0";
        body["id"] = id;
        return body;
    };
    if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
        return answer({{"error", {{"code", kErrorInvalidRequest}, {"message", "Invalid Request."}}}});
    json params = request.contains("params") ? request["params"] : json::array();
    if (!params.is_array()) return answer({{"error", {{"code", kErrorInvalidParams}, {"message", "Invalid params."}}}});
    try {
        json result = Call(request["method"].get<std::string>(), std::move(params));
        // Only a call that returned normally and has no id goes unanswered. A thrown Failure is
        // still answered by the catch below.
        if (!request.contains("id")) return nullptr;  // a notification has no answer
        return answer({{"result", std::move(result)}});
    } catch (const Failure& failure) {
        return answer({{"error", {{"code", failure.m_nCode}, {"message", failure.m_strMessage}}}});
    } catch (const json::exception&) {
        return answer({{"error", {{"code", kErrorFailure}, {"message", "Bad parameter"}}}});
    }
}

// The three system methods are answered before the token check. The inner calls of
// system.multicall each go back through Call, so each one checks its own token.
json RpcMethods::Call(const std::string& method, json params) {
    if (method == "system.listMethods") return json(std::vector<std::string>(std::begin(kMethodNames), std::end(kMethodNames)));
    if (method == "system.multicall") {
        // Each entry of params[0] yields either a one-element array holding its result or an error
        // object in its place. Inner params that are not an array become empty.
        if (params.empty() || !params[0].is_array()) Fail("Bad parameter", kErrorInvalidParams);
        json results = json::array();
        for (const json& call : params[0]) {
            if (!call.is_object() || !call.contains("methodName") || !call["methodName"].is_string()) {
                results.push_back({{"code", kErrorFailure}, {"message", "Missing methodName."}});
                continue;
            }
            std::string name = call["methodName"].get<std::string>();
            if (name == "system.multicall") {
                results.push_back({{"code", kErrorFailure}, {"message", "Recursive system.multicall forbidden."}});
                continue;
            }
            try {
                json inner = call.contains("params") && call["params"].is_array() ? call["params"] : json::array();
                results.push_back(json::array({Call(name, std::move(inner))}));
            } catch (const Failure& failure) {
                results.push_back({{"code", failure.m_nCode}, {"message", failure.m_strMessage}});
            } catch (const json::exception&) {
                results.push_back({{"code", kErrorFailure}, {"message", "Bad parameter"}});
            }
        }
        return results;
    }
    if (method == "system.listNotifications")
        return {"aria2.onDownloadStart", "aria2.onDownloadPause", "aria2.onDownloadStop", "aria2.onDownloadComplete",
                "aria2.onDownloadError"};

    // The token comes first; without a secret one that is given is dropped.
    bool locked = m_nFailedTokens >= kMaxFailedTokens && m_fnNow() - m_lastFailure < kLockout;
    if (!params.empty() && params[0].is_string() && params[0].get<std::string>().starts_with("token:")) {
        std::string token = params[0].get<std::string>().substr(6);
        if (HasSecret()) {
            // Compared even while locked, so a guess then still costs the
            // same time and pushes the lock further.
            if (!SecretsEqual(token, m_strSecret)) {
                // The count is capped, so a long run of failures cannot overflow it.
                m_nFailedTokens = std::min(m_nFailedTokens + 1, kMaxFailedTokens);
                m_lastFailure = m_fnNow();
                Fail("Unauthorized");
            }
            if (locked) Fail("Unauthorized");
            // Only a right token outside the lock clears the count.
            m_nFailedTokens = 0;
        }
        // The token is dropped so every method reads its own parameters from index 0. Without a
        // secret, a token is removed uncompared.
        params.erase(params.begin());
    } else if (HasSecret()) {
        Fail("Unauthorized");
    }
    // As the reference server does: the token first, then the name, so an
    // unauthorised caller learns nothing of the methods.
    if (std::find(std::begin(kMethodNames), std::end(kMethodNames), method) == std::end(kMethodNames))
        Fail("No such method: " + method.substr(0, 64));
    // A missing index reads as a shared null json, so it fails each method's type checks instead
    // of throwing.
    auto param = [&](size_t i) -> const json& {
        static const json none;
        return i < params.size() ? params[i] : none;
    };

    if (method == "aria2.getVersion")
        return {{"version", kVersion}, {"enabledFeatures", {"BitTorrent", "HTTPS", "Message Digest"}}};

    // Every URI is checked, but only the first is given to the task.
    if (method == "aria2.addUri") {
        const json& uris = param(0);
        if (!uris.is_array() || uris.empty()) Fail("URI is not provided.");
        std::string uri;
        for (const json& one : uris) {
            std::string text = Text(one, "URI");
            // Only the first ten characters are lowercased, which is enough for every scheme
            // tested here.
            std::string lower = text.substr(0, 10);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            // The remote control must not read the disk through a download.
            if (lower.starts_with("file:")) Fail("file: URIs are refused over the remote control");
            if (!lower.starts_with("http://") && !lower.starts_with("https://") && !lower.starts_with("ftp://") &&
                !lower.starts_with("magnet:"))
                Fail("Unsupported URI: " + text.substr(0, 64));
            if (uri.empty()) uri = text;
        }
        UrlTaskCreateParameter parameter;
        parameter.m_strUrl = Utf8ToUtf16(uri);
        std::filesystem::path folder = m_host.DefaultSaveFolder();
        bool paused = false;
        const json& options = param(1);
        if (options.is_object()) {
            if (options.contains("dir")) folder = std::filesystem::path(Text(options["dir"], "dir"));
            if (options.contains("out")) {
                parameter.m_strFileName = Utf8ToUtf16(Text(options["out"], "out"));
                if (!IsPlainFileName(parameter.m_strFileName)) Fail("Bad out");
            }
            // Both options go through ParseByteSize and are clamped to 1–16, so "4" gives 4 and
            // "1K" gives 16. When both are given, max-connection-per-server, later in the list,
            // wins.
            for (const char* name : {"split", "max-connection-per-server"})
                if (options.contains(name)) parameter.m_nConnections = static_cast<int>(std::clamp<int64_t>(ParseByteSize(options[name]), 1, 16));
            if (options.contains("max-download-limit"))
                parameter.m_limits.m_nDownload = static_cast<int>(ParseByteSize(options["max-download-limit"]) / 1024);
            // Accepts the string "true" or the boolean true.
            if (options.contains("pause")) paused = options["pause"] == "true" || options["pause"] == true;
        }
        // The default folder goes through the same check as a given "dir", so a default outside
        // home also fails the call.
        folder = CheckedFolder(folder.string());
        parameter.m_strSaveFolder = PathToUtf16(folder);
        CUrlTask* task = m_tasks.AddUrlTask(parameter);
        std::string gid = GidOf(task);
        // The handle is made before the start, and a paused task is only added.
        if (!paused) m_tasks.StartTasks({task});
        m_host.TasksChanged();
        return gid;
    }

    if (method == "aria2.addTorrent") {
        std::string bytes;
        // The torrent is param(0) and the options param(2); param(1) is not read.
        if (!DecodeBase64(Text(param(0), "torrent"), kMaxTorrentBytes, bytes)) Fail("Bad base64 or a torrent over 64 MiB");
        std::filesystem::path folder = m_host.DefaultSaveFolder();
        bool paused = false;
        const json& options = param(2);
        if (options.is_object()) {
            if (options.contains("dir")) folder = std::filesystem::path(Text(options["dir"], "dir"));
            if (options.contains("pause")) paused = options["pause"] == "true" || options["pause"] == true;
        }
        folder = CheckedFolder(folder.string());
        // The task reads its .torrent again at every start: it is kept
        // under a name of its own in the torrent folder.
        uint64_t name = 0;
        // Fails rather than write under a name that was not randomly drawn.
        if (getrandom(&name, sizeof name, 0) != sizeof name) Fail("No randomness");
        std::filesystem::path path = m_host.TorrentFolder() / (Hex16(name) + ".torrent");
        // The folder is created 0700 and the file written owner-only before the engine reads it.
        pellago::CreateFolders(m_host.TorrentFolder(), 0700);
        if (!WriteWholeFile(path, bytes, FileAccess::kOwnerOnly)) Fail("Cannot keep the torrent");
        TorrentContents contents(m_host.Engine(), PathToUtf16(path));
        // A file the engine cannot load is deleted, ignoring any error, before the call fails.
        if (!contents.IsLoaded()) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            Fail("Not a torrent file");
        }
        BTTaskCreateParameter parameter;
        parameter.m_strSource = PathToUtf16(path);
        parameter.m_strSaveFolder = PathToUtf16(folder);
        parameter.m_strName = contents.ProposedName();
        parameter.m_setSelectedFiles = contents.ListedIndexes();
        parameter.m_deqFileSizes = contents.FileSizes();
        CBittorrentTask* task = m_tasks.AddBittorrentTask(parameter, contents.TakeHandle());
        std::string gid = GidOf(task);
        if (!paused) m_tasks.StartTasks({task});
        m_host.TasksChanged();
        return gid;
    }

    // pauseAll and forcePauseAll stop every active or waiting task, and unpauseAll starts every
    // paused one.
    if (method == "aria2.pauseAll" || method == "aria2.forcePauseAll" || method == "aria2.unpauseAll") {
        std::vector<CTask*> chosen;
        for (CTask* task : m_tasks.GetAllTasks()) {
            std::string status = StatusName(task);
            if (method == "aria2.unpauseAll" ? status == "paused" : status == "active" || status == "waiting")
                chosen.push_back(task);
        }
        if (method == "aria2.unpauseAll") m_tasks.StartTasks(chosen);
        else m_tasks.StopTasks(chosen);
        m_host.TasksChanged();
        return "OK";
    }

    // Paused tasks count as waiting. Complete, error and removed tasks count as stopped, and
    // numStoppedTotal repeats that figure. Speed is summed over active tasks only.
    if (method == "aria2.getGlobalStat") {
        int64_t speed = 0, active = 0, waiting = 0, stopped = 0;
        for (CTask* task : m_tasks.GetAllTasks()) {
            std::string status = StatusName(task);
            if (status == "active") ++active, speed += task->GetDownloadSpeed();
            else if (status == "waiting" || status == "paused") ++waiting;
            else ++stopped;
        }
        stopped += static_cast<int64_t>(m_removed.size());
        return {{"downloadSpeed", std::to_string(speed)}, {"uploadSpeed", "0"}, {"numActive", std::to_string(active)},
                {"numWaiting", std::to_string(waiting)}, {"numStopped", std::to_string(stopped)},
                {"numStoppedTotal", std::to_string(stopped)}};
    }

    if (method == "aria2.changeGlobalOption") {
        const json& options = param(0);
        if (!options.is_object()) Fail("Bad options");
        // Current limits are read first, so an option left out keeps its value; SetGlobalLimits
        // always runs at the end.
        int64_t down = m_host.GlobalDownloadLimit(), up = m_host.GlobalUploadLimit();
        if (options.contains("max-overall-download-limit")) down = ParseByteSize(options["max-overall-download-limit"]);
        if (options.contains("max-overall-upload-limit")) up = ParseByteSize(options["max-overall-upload-limit"]);
        if (options.contains("max-concurrent-downloads")) {
            QueueLimits limits = m_tasks.GetQueueLimits();
            // Clamped to between 1 and QueueLimits::kMost.
            limits.m_nDownloads = static_cast<int>(std::clamp<int64_t>(ParseByteSize(options["max-concurrent-downloads"]), 1, QueueLimits::kMost));
            m_tasks.SetQueueLimits(limits);
        }
        if (options.contains("dir")) {
            m_host.SetDefaultSaveFolder(CheckedFolder(Text(options["dir"], "dir")));
        }
        m_host.SetGlobalLimits(down, up);
        return "OK";
    }

    // Every name left here starts with "aria2.", because the system methods returned earlier.
    std::string mode = method.substr(6);  // after "aria2."
    if (mode == "tellActive" || mode == "tellWaiting" || mode == "tellStopped") {
        // The key list is param(0) for tellActive and param(2) for the two paged methods.
        size_t keyAt = mode == "tellActive" ? 0 : 2;
        int64_t offset = 0, count = 0;
        if (mode != "tellActive") {
            if (!param(0).is_number_integer() || !param(1).is_number_integer()) Fail("Bad offset or num");
            offset = param(0).get<int64_t>();
            count = param(1).get<int64_t>();
            if (count < 0) Fail("Bad num");
        }
        std::vector<json> list;
        for (CTask* task : m_tasks.GetAllTasks()) {
            std::string status = StatusName(task);
            bool wanted = mode == "tellActive"    ? status == "active"
                          : mode == "tellWaiting" ? status == "waiting" || status == "paused"
                                                  : status == "complete" || status == "error";
            if (wanted) list.push_back(Status(task, param(keyAt)));
        }
        // Removed entries follow the live stopped tasks and are filtered by the same keys.
        if (mode == "tellStopped")
            for (const auto& removed : m_removed) {
                json status = removed->m_status;
                if (param(keyAt).is_array() && !param(keyAt).empty()) {
                    json some = json::object();
                    for (const json& key : param(keyAt))
                        if (key.is_string() && status.contains(key.get<std::string>())) some[key.get<std::string>()] = status[key.get<std::string>()];
                    status = std::move(some);
                }
                list.push_back(std::move(status));
            }
        if (mode == "tellActive") return list;
        // A negative offset counts from the end, walking backwards.
        json out = json::array();
        int64_t size = static_cast<int64_t>(list.size());
        if (offset >= 0) {
            for (int64_t i = offset; i < size && i - offset < count; ++i) out.push_back(std::move(list[static_cast<size_t>(i)]));
        } else {
            for (int64_t i = size + offset; i >= 0 && i < size && (size + offset) - i < count; --i)
                out.push_back(std::move(list[static_cast<size_t>(i)]));
        }
        return out;
    }

    // The rest name one download by its handle.
    std::string gid = Text(param(0), "GID");
    uint64_t value = 0;
    // Removed handles are checked first. Read-only methods answer from the frozen status
    // (tellStatus ignores its keys there), and any change fails.
    if (ParseGid(gid, value)) {
        for (const auto& removed : m_removed)
            if (removed->m_nGid == value) {
                if (mode == "tellStatus") return removed->m_status;
                if (mode == "getFiles") return removed->m_status["files"];
                if (mode == "getUris") return removed->m_status["files"][0]["uris"];
                if (mode == "getPeers") return json::array();
                Fail("GID " + gid + " cannot be changed now");
            }
    }
    CTask* task = TaskOf(gid);
    if (mode == "tellStatus") return Status(task, param(1));
    if (mode == "getFiles") return Status(task, json::array({"files"}))["files"];
    if (mode == "getUris") return Status(task, json::array({"files"}))["files"][0]["uris"];
    if (mode == "getPeers") return json::array();
    // The status is taken before stopping, then marked removed with errorCode "31". Both maps drop
    // the handle before RemoveTask, so Refresh never sees the task again. Once kMaxRemovedKept
    // entries exist, the oldest is forgotten.
    if (mode == "remove" || mode == "forceRemove") {
        json status = Status(task, json());
        status["status"] = "removed";
        status["downloadSpeed"] = "0";
        status["connections"] = "0";
        status["errorCode"] = "31";
        status["errorMessage"] = "";
        m_tasks.StopTasks({task});
        m_gidOfTask.erase(task);
        m_taskOfGid.erase(value);
        m_tasks.RemoveTask(task);
        if (m_removed.size() >= kMaxRemovedKept) m_removed.erase(m_removed.begin());
        m_removed.push_back(std::make_unique<Removed>(Removed{value, std::move(status)}));
        m_host.TasksChanged();
        return gid;
    }
    // Only active or waiting tasks can be paused; forcePause behaves the same.
    if (mode == "pause" || mode == "forcePause") {
        std::string status = StatusName(task);
        if (status != "active" && status != "waiting") Fail("GID " + gid + " cannot be paused now");
        m_tasks.StopTasks({task});
        m_host.TasksChanged();
        return gid;
    }
    if (mode == "unpause") {
        // Only a task whose status is "paused" can be started again here.
        if (StatusName(task) != "paused") Fail("GID " + gid + " cannot be unpaused now");
        m_tasks.StartTasks({task});
        m_host.TasksChanged();
        return gid;
    }
    // The task's current limits are read first, so only the given options change, and the same KiB
    // division as addUri applies.
    if (mode == "changeOption") {
        const json& options = param(1);
        if (!options.is_object()) Fail("Bad options");
        TaskSpeedLimits limits = task->GetSpeedLimits();
        if (options.contains("max-download-limit")) limits.m_nDownload = static_cast<int>(ParseByteSize(options["max-download-limit"]) / 1024);
        if (options.contains("max-upload-limit")) limits.m_nUpload = static_cast<int>(ParseByteSize(options["max-upload-limit"]) / 1024);
        if (options.contains("dir")) {
            // The folder of a URL task can change only while it has no engine handle. A refused
            // dir throws before SetSpeedLimits, so limits given in the same call stay unapplied.
            if (task->m_hEngineTask != nullptr || task->m_nType != kTaskTypeUrl) Fail("dir cannot be changed now");
            static_cast<CUrlTask*>(task)->m_createParameter.m_strSaveFolder = PathToUtf16(CheckedFolder(Text(options["dir"], "dir")));
        }
        task->SetSpeedLimits(limits);
        m_host.TasksChanged();
        return "OK";
    }
    Fail("No such method: " + method);
}

// Each handle's status now is compared with the previous poll. An unchanged status, a first sight
// as "removed", and a first sight as "paused" stay silent, and "waiting" never maps to an event.
// For example, a task that went from active to paused gives onDownloadPause. Removed entries stay
// "removed" on every poll, so each gives at most one stop event.
std::vector<std::string> RpcMethods::TakeNotifications() {
    Refresh();
    std::map<uint64_t, std::string> now;
    for (auto [task, gid] : m_gidOfTask) now[gid] = StatusName(task);
    for (const auto& removed : m_removed) now[removed->m_nGid] = "removed";
    for (const auto& [gid, status] : now) {
        auto it = m_lastStatus.find(gid);
        if (it != m_lastStatus.end() && it->second == status) continue;
        if (it == m_lastStatus.end() && status == "removed") continue;
        const char* event = status == "active"     ? "aria2.onDownloadStart"
                            : status == "paused"   ? "aria2.onDownloadPause"
                            : status == "removed"  ? "aria2.onDownloadStop"
                            : status == "complete" ? "aria2.onDownloadComplete"
                            : status == "error"    ? "aria2.onDownloadError"
                                                   : nullptr;
        // A new task that waits or is paused says nothing yet.
        if (event != nullptr && !(it == m_lastStatus.end() && status == "paused"))
            m_notifications.push_back(
                json{{"jsonrpc", "2.0"}, {"method", event}, {"params", json::array({{{"gid", Hex16(gid)}}})}}.dump());
    }
    // Replacing the whole map drops handles that have left both the list and m_removed.
    m_lastStatus = std::move(now);
    std::vector<std::string> out;
    // The swap hands the queued messages over and leaves the queue empty for the next poll.
    out.swap(m_notifications);
    return out;
}

}  // namespace pellago::rpc
