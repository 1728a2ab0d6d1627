/*
 * quarvel: the Pellago download engine's flat interface.
 *
 * This is the only door into the engine. Every call may be made from any
 * application thread (settings and service calls must not be made from the
 * engine thread itself). Handles are opaque numbers, checked against the
 * engine's registries before use and never given out twice in a process, so
 * a stale or never-created handle is harmless.
 *
 * Conventions:
 *  - wide strings are UTF-16 code units with an explicit length;
 *  - string results are copied into (buffer, capacity): at most capacity
 *    units are copied and no terminator is added; the result is the full
 *    length of the value, which is more than capacity when the buffer was too
 *    small (nothing is cut silently: ask again with a buffer of that length;
 *    a null buffer or a capacity of 0 just asks for the length). A value may
 *    change between two calls, so repeat until the result fits;
 *  - sizes and offsets are signed 64-bit, -1 meaning unknown;
 *  - error codes are int32: 0 success, below 10000000 an errno value,
 *    10000000 and up the engine's own (EngineGetErrorText names them).
 */
#ifndef QUARVEL_API_QUARVEL_H
#define QUARVEL_API_QUARVEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuarvelTask_* QuarvelTask;
typedef struct QuarvelDataSource_* QuarvelDataSource;
typedef struct QuarvelTorrentInfo_* QuarvelTorrentInfo;

/* Task states as the application sees them. */
enum {
    QUARVEL_TASK_NEW = 0,
    QUARVEL_TASK_STARTING = 1,
    QUARVEL_TASK_DOWNLOADING = 2,
    QUARVEL_TASK_COMPLETED = 3,
    QUARVEL_TASK_ERROR = 4,
    QUARVEL_TASK_STOPPED = 5,
    QUARVEL_TASK_SEEDING = 6
};

/* Error codes a caller acts on (EngineGetErrorText names every code). */
enum {
    QUARVEL_ERROR_INVALID_TASK = 10001001,
    QUARVEL_ERROR_INVALID_CONFIG_FILE = 10001005,
    QUARVEL_ERROR_INVALID_URL = 10001011,
    QUARVEL_ERROR_FILE_SIZE_NOT_MATCH = 10001014,
    QUARVEL_ERROR_INIT_NETWORK_FAILED = 10002001,
    QUARVEL_ERROR_BT_INVALID_TORRENT_FILE = 10008006,
    /* TaskSetChecksum was given something that is not TYPE=HEX. */
    QUARVEL_ERROR_INVALID_CHECKSUM = 10010001,
    /* The downloaded file's digest is not the expected one (TaskGetErrorText
     * names both); the file is kept as NAME + QUARVEL_BAD_CHECKSUM_SUFFIX. */
    QUARVEL_ERROR_CHECKSUM_MISMATCH = 10010002
};

/* A URL download writes NAME + QUARVEL_TEMP_SUFFIX until it is complete and
 * keeps NAME + QUARVEL_SIDE_SUFFIX reserved for its resume record. */
#define QUARVEL_TEMP_SUFFIX ".tmp"
#define QUARVEL_SIDE_SUFFIX ".cfg"
/* A URL download that fails its checksum is kept as NAME + this suffix (a
 * taken name gets ".1", ".2", ... after it: nothing is replaced). */
#define QUARVEL_BAD_CHECKSUM_SUFFIX ".bad-checksum"

/* Proxy types for SettingsSetProxy. */
enum {
    QUARVEL_PROXY_NONE = 0,
    QUARVEL_PROXY_SOCKS4 = 1,
    QUARVEL_PROXY_SOCKS5 = 2,
    QUARVEL_PROXY_HTTP = 3,
    QUARVEL_PROXY_HTTP_CONNECT = 4
};

/* ---- engine-wide ---- */
int32_t EngineInitialize(void);
void EngineShutdown(void);
int32_t EngineGetErrorText(int32_t code, char16_t* buffer, int32_t capacity);
void EngineStopAllTasks(void);

/* ---- data sources ---- */
QuarvelDataSource DataSourceCreate(const char16_t* url, int32_t length);
void DataSourceDelete(QuarvelDataSource source);
void DataSourceSetUserName(QuarvelDataSource source, const char16_t* text, int32_t length);
void DataSourceSetPassword(QuarvelDataSource source, const char16_t* text, int32_t length);
void DataSourceSetReferer(QuarvelDataSource source, const char16_t* text, int32_t length);
void DataSourceSetCookie(QuarvelDataSource source, const char16_t* text, int32_t length);
void DataSourceSetPostData(QuarvelDataSource source, const char* data, int32_t length);
void DataSourceSetMethod(QuarvelDataSource source, int32_t method);
/* Extra request header, sent after the built-in ones (replaces one of the same name). */
void DataSourceSetHeader(QuarvelDataSource source, const char* name, int32_t nameLength,
                         const char* value, int32_t valueLength);

/* ---- tasks ---- */
QuarvelTask TaskCreate(QuarvelDataSource source);
QuarvelTask TaskCreateFromTorrent(const char16_t* path, int32_t length);
void TaskDelete(QuarvelTask task);
void TaskStart(QuarvelTask task);
void TaskStop(QuarvelTask task);
int32_t TaskAddDataSource(QuarvelTask task, QuarvelDataSource source);
int32_t TaskGetState(QuarvelTask task);
/* Waits until every one of `count` tasks is idle (new, completed, failed or
 * stopped: a stopped URL task has then written out and synced what it
 * received, and its resume record covers all of it), or until timeoutMs
 * passed. Unknown handles count as idle. Answers how many are still busy
 * (0: all idle). Stop several tasks first and wait once for all of them.
 * Must not be called on the engine thread. */
int32_t TaskWaitIdle(const QuarvelTask* tasks, int32_t count, int32_t timeoutMs);
/* Waits until the task's state (as TaskGetState answers it) is no longer
 * `state`, or until timeoutMs passed, and answers the state then. Must not
 * be called on the engine thread. */
int32_t TaskWaitStateChange(QuarvelTask task, int32_t state, int32_t timeoutMs);
int32_t TaskGetErrorCode(QuarvelTask task);
/* The task's last error as a person reads it: EngineGetErrorText's name of
 * the code, then, for an error about particular values, ": " and those
 * values (CHECKSUM_MISMATCH: "expected sha-256 HEX, got HEX; the file is
 * kept as PATH"). Empty (0) while the task has no error or for an unknown
 * handle. (An addition to the original set.) */
int32_t TaskGetErrorText(QuarvelTask task, char16_t* buffer, int32_t capacity);
int64_t TaskGetTotalSize(QuarvelTask task);
int64_t TaskGetDownloadedSize(QuarvelTask task);
int64_t TaskGetDownloadSpeed(QuarvelTask task);
int64_t TaskGetBlockSize(QuarvelTask task);
int32_t TaskGetBitfield(QuarvelTask task, char* buffer, int32_t capacity);
int32_t TaskGetResumeData(QuarvelTask task, char* buffer, int32_t capacity);
/* Stores a resume record (from TaskGetResumeData) for the next start; empty
 * clears it. Answers 0, or QUARVEL_ERROR_INVALID_CONFIG_FILE for a record that
 * is damaged or belongs to another download (another URL, or a file outside
 * the save directory set so far): it is not kept and the task starts afresh.
 * QUARVEL_ERROR_INVALID_TASK for an unknown handle. */
int32_t TaskSetResumeData(QuarvelTask task, const char* data, int32_t length);
int32_t TaskGetPeersJson(QuarvelTask task, char* buffer, int32_t capacity);
int32_t TaskGetFileName(QuarvelTask task, char16_t* buffer, int32_t capacity);
int32_t TaskGetTempFilePath(QuarvelTask task, char16_t* buffer, int32_t capacity);
void TaskSetMaxConnections(QuarvelTask task, int32_t count);
/* The digest a URL task's file must have, as "TYPE=HEX": TYPE one of md5,
 * sha-1, sha-256, sha-512 (any case), HEX the digest in hex digits of either
 * case; empty text: none. Used from the next TaskStart: once the download is
 * complete, the file is hashed off the engine thread (TaskGetCheckProgress
 * tells how far; the state stays QUARVEL_TASK_DOWNLOADING meanwhile), and
 * the task completes only when it matches; otherwise it fails with
 * QUARVEL_ERROR_CHECKSUM_MISMATCH. Without one, a sha-256 or sha-512 digest
 * the server states for the whole file (Repr-Digest, or Digest on a 200) is
 * checked the same way. The digest is part of the resume record, so a task
 * resumed from it is still verified. Answers 0, QUARVEL_ERROR_INVALID_CHECKSUM
 * (nothing changed), or QUARVEL_ERROR_INVALID_TASK for an unknown handle or
 * a task that is not a URL task. (An addition to the original set.) */
int32_t TaskSetChecksum(QuarvelTask task, const char* text, int32_t length);
/* A task's own download and upload limits in bytes per second, on top of
 * the engine-wide ones (SettingsSetMaxDownloadRate, SettingsSetMaxUploadRate):
 * every connection of the task moves its bytes within both, so the task
 * gets the lower of the two. 0 or less: no limit of its own (the default).
 * At any time, before the start or while the task runs; a running task
 * keeps to a new figure from the next second on. A URL task holds all its
 * sources' connections to them, a torrent task its peers' and web seeds';
 * a magnet link's task keeps the figures only. Answers 0, or
 * QUARVEL_ERROR_INVALID_TASK for an unknown handle. (Additions to the
 * original set.) */
int32_t TaskSetDownloadLimit(QuarvelTask task, int64_t bytesPerSecond);
int32_t TaskSetUploadLimit(QuarvelTask task, int64_t bytesPerSecond);
/* The figure last set (0: none); -1 for an unknown handle. */
int64_t TaskGetDownloadLimit(QuarvelTask task);
int64_t TaskGetUploadLimit(QuarvelTask task);
void TaskSetFileName(QuarvelTask task, const char16_t* name, int32_t length);
void TaskSetSaveDirectory(QuarvelTask task, const char16_t* directory, int32_t length);

/* ---- BitTorrent tasks and torrent files ---- */
int32_t TaskAddBtDataSource(QuarvelTask task, QuarvelDataSource source);
int64_t TaskGetFileDownloadedSize(QuarvelTask task, int32_t fileIndex);
/* From TaskStart until a torrent task has checked the files already in its
 * folder against the piece hashes and gone on to its peers (the state is
 * QUARVEL_TASK_DOWNLOADING meanwhile): how far the check is, in per mille.
 * For a URL task with a checksum (TaskSetChecksum), the same while its
 * finished file is hashed (renewed once a second). -1 otherwise. */
int32_t TaskGetCheckProgress(QuarvelTask task);
int32_t TaskGetBtName(QuarvelTask task, char16_t* buffer, int32_t capacity);
void TaskClearFileSelection(QuarvelTask task);
void TaskSelectFile(QuarvelTask task, int32_t fileIndex, int32_t selected);
void TaskSetBtDirectory(QuarvelTask task, const char16_t* directory, int32_t length);
void TaskSetBtOption(QuarvelTask task, int32_t option);
/* A file's path is relative to the torrent's folder ("sub/file.bin"; the
 * name for a single-file torrent); the info hash is 40 lower-case hex digits. */
QuarvelTorrentInfo TorrentInfoLoad(const char16_t* path, int32_t length);
void TorrentInfoDelete(QuarvelTorrentInfo info);
int32_t TorrentInfoGetFileCount(QuarvelTorrentInfo info);
int32_t TorrentInfoGetFilePath(QuarvelTorrentInfo info, int32_t index, char16_t* buffer, int32_t capacity);
int32_t TorrentInfoGetFileName(QuarvelTorrentInfo info, int32_t index, char16_t* buffer, int32_t capacity);
int64_t TorrentInfoGetFileSize(QuarvelTorrentInfo info, int32_t index);
int64_t TorrentInfoGetTotalSize(QuarvelTorrentInfo info);
int32_t TorrentInfoGetInfoHash(QuarvelTorrentInfo info, char* buffer, int32_t capacity);
int32_t TorrentInfoGetName(QuarvelTorrentInfo info, char16_t* buffer, int32_t capacity);
/* Why the calling thread's last TorrentInfoLoad returned null (0 after a success). */
int32_t TorrentInfoGetLastError(void);
/* 1 when the info dictionary sets "private" (BEP 27): the torrent's peers
 * come from its trackers alone, never the DHT or peer exchange. 0 otherwise
 * and for an unknown handle. (An addition to the original set.) */
int32_t TorrentInfoIsPrivate(QuarvelTorrentInfo info);
/* Piece length; -1 for an unknown handle. */
int64_t TorrentInfoGetPieceSize(QuarvelTorrentInfo info);
/* "announce" then "announce-list", in file order (UTF-8 URLs). */
int32_t TorrentInfoGetTrackerCount(QuarvelTorrentInfo info);
int32_t TorrentInfoGetTracker(QuarvelTorrentInfo info, int32_t index, char* buffer, int32_t capacity);
/* "url-list" (UTF-8 URLs). */
int32_t TorrentInfoGetWebSeedCount(QuarvelTorrentInfo info);
int32_t TorrentInfoGetWebSeed(QuarvelTorrentInfo info, int32_t index, char* buffer, int32_t capacity);

/* ---- streaming access (play while downloading) ----
 * The start position and the read position are signed 64-bit values split in
 * two 32-bit halves (low, high); the read buffer is a real pointer.
 * TaskStreamOpen's `flags` is reserved: pass 0; it is ignored, and kept only
 * so that callers built against this interface keep working. */
int32_t TaskStreamOpen(QuarvelTask task, int32_t startLow, int32_t startHigh, int32_t window,
                       int32_t flags);
void TaskStreamRelease(QuarvelTask task, int32_t stream);
int32_t TaskStreamRead(QuarvelTask task, int32_t stream, int32_t positionLow, int32_t positionHigh,
                       void* buffer, int32_t capacity);

/* TaskStreamOpen's window when a caller has no reason for another. */
#define QUARVEL_STREAM_WINDOW 1048576
/* TaskStreamRead's answers besides a byte count. */
enum {
    QUARVEL_STREAM_NOT_YET = -1,        /* the bytes are not downloaded yet: ask again */
    QUARVEL_STREAM_TASK_GONE = -2,      /* unknown task */
    QUARVEL_STREAM_UNKNOWN = -3,        /* unknown stream (released, or the task stopped) */
    QUARVEL_STREAM_WRONG_POSITION = -5  /* not the stream's position: open another */
};

/* The loopback streaming server that plays files of torrent tasks while
 * they download. It listens on 127.0.0.1 only, at `port` or, when that is
 * taken, the first free one of the 99 ports after it. Answers the port
 * (the current one when already running), 0 when none could be bound or
 * the engine is not started. EngineShutdown stops it. */
int32_t StreamServerStart(uint16_t port);
void StreamServerStop(void);
/* The URL that serves file `fileIndex` of a torrent task while the server
 * runs: "http://127.0.0.1:PORT/TOKEN.EXT?fi=N", with a token of 32 random
 * hex digits drawn for the task (a request without a valid one is closed).
 * Empty (0) when the server is not running, the task is not a torrent
 * task or the index is out of range. The task must be running (start it,
 * or TaskSetBtOption(task, 1) while it runs) for the URL to deliver. */
int32_t TaskStreamGetUrl(QuarvelTask task, int32_t fileIndex, char16_t* buffer, int32_t capacity);

/* ---- peer-to-peer services ---- */
int32_t PeerListenerGetPort(void);
int32_t PeerListenerStart(uint16_t port);
void PeerListenerStop(void);
/* How peers are reached and taken: 0 both (the default: outgoing
 * connections try uTP first and fall back to TCP for a peer that does not
 * answer over uTP; incoming ones are taken over either), 1 TCP only, 2 uTP
 * only. With a proxy set, outgoing connections are TCP through the proxy
 * whatever the mode. Takes effect for connections made after the call;
 * other values are taken as 0. */
void PeerListenerSetTransport(int32_t mode);
int32_t NatGetType(void);
int32_t NatGetExternalAddress(char16_t* buffer, int32_t capacity);
void RendezvousSetServer(const char16_t* host, int32_t length, uint16_t port);
/* The DHT (trackerless torrents and magnet links). Stopped until DhtSetPort
 * binds its UDP port (0: any free one; 1 on success, 0 when the port cannot
 * be had) and starts it; a running DHT is restarted on the new port. Torrents
 * that are not private and every magnet link then look for peers in it.
 * DhtGetNodeCount: contacts in the routing table, -1 while stopped.
 * DhtGetPort: the bound port, 65535 while stopped.
 * DhtSetState hands in a routing table saved earlier (DhtGetState's bytes;
 * anything that is not one is ignored), used from the next DhtSetPort, so a
 * restart needs no router. DhtGetState answers the latest table: saved every
 * five minutes while running, and by DhtStop and engine shutdown.
 * DhtSetRouters (an addition to the original set): the bootstrap routers,
 * "host:port" entries separated by spaces, commas or lines, used from the
 * next start; empty text restores the public routers. */
int32_t DhtIsRunning(void);
int32_t DhtGetNodeCount(void);
int32_t DhtGetPort(void);
int32_t DhtGetState(char* buffer, int32_t capacity);
void DhtStop(void);
int32_t DhtSetPort(uint16_t port);
void DhtSetState(const char* data, int32_t length);
void DhtSetRouters(const char* text, int32_t length);
void SwarmManagerStart(void);
void SwarmManagerStop(void);
void NatConnectorShutdown(void);

/* ---- settings ---- */
void SettingsSetFtpPassword(const char16_t* text, int32_t length);
void SettingsSetFtpUser(const char16_t* text, int32_t length);
void SettingsSetUserAgent(const char16_t* text, int32_t length);
void SettingsSetRetryInterval(int32_t seconds);
void SettingsSetRetryTimes(int32_t times);
/* Seconds a connection may wait for its connect, or for data once connected,
 * before the attempt fails with CONNECT_TIMEOUT or RECEIVE_DATA_TIMEOUT
 * (0 or less: the default, 180). */
void SettingsSetTimeout(int32_t seconds);
void SettingsSetWriteCacheSize(int32_t bytes);
void SettingsSetMaxDownloadRate(int32_t bytesPerSecond);
void SettingsSetMaxUploadRate(int32_t bytesPerSecond);
void SettingsSetProxy(int32_t type, const char16_t* host, int32_t hostLength, int32_t port);
void SettingsSetProxyLogin(const char16_t* user, int32_t userLength, const char16_t* password,
                           int32_t passwordLength);
/* TLS: server certificates are checked against the system store; a CA file
 * adds to it (empty: none), and checking can be turned off explicitly. */
void SettingsSetCaFile(const char16_t* path, int32_t length);
void SettingsSetVerifyPeer(int32_t verify);

#ifdef __cplusplus
}
#endif

#endif
