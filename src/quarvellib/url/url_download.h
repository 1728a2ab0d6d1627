#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/content_hash.h"
#include "core/network_thread.h"
#include "core/piece_layout.h"
#include "core/piece_state.h"
#include "core/rate_meter.h"
#include "core/url_data_source.h"
#include "url/byte_range_set.h"
#include "url/checksum_check.h"
#include "url/download_file_name.h"
#include "url/file_writer.h"
#include "url/range_scheduler.h"
#include "url/resume_record.h"
#include "url/source_connection.h"
#include "url/url_source.h"

namespace quarvel {

// How a download ended, told to its task on the engine thread.
class UrlDownloadListener {
public:
    virtual ~UrlDownloadListener() = default;
    // All data is present; the file is being finalised.
    virtual void OnDownloadFinishing() = 0;
    // 0 when the file is complete under its final name, else the error.
    virtual void OnDownloadEnded(int32_t error) = 0;
    // After Stop: everything received is on the disk and the file is closed.
    virtual void OnDownloadStopped() = 0;
    // The finished file had bad pieces: they are being fetched again.
    virtual void OnDownloadMending() {}
};

// What the application polls, copied out once a second.
struct UrlDownloadSnapshot {
    int64_t m_nTotalSize = -1;
    int64_t m_nDownloaded = 0;
    int64_t m_nSpeed = 0;
    int64_t m_nPieceLength = 0;
    std::string m_strBitfield;
    std::u16string m_strFileName;
    std::u16string m_strTempPath;
    std::string m_strResumeRecord;
    int32_t m_nCheckPermille = -1;  // while the finished file is hashed
};

struct UrlDownloadSetup {
    UrlDataSource m_primary;
    // Further sources of the same file, best first, tried after the primary.
    std::vector<UrlDataSource> m_vecMirrors;
    std::u16string m_strDirectory;
    std::u16string m_strFileName;  // chosen by the user; empty for the URL's
    int32_t m_nMaxConnections = 1;
    std::string m_strResumeData;
    // The digest the user expects; it wins over one a server states, and
    // one kept in the resume record.
    ExpectedChecksum m_checksum;
    // The task's own limits, which every connection keeps to beside the
    // global ones; null for none.
    std::shared_ptr<TaskRateLimits> m_pLimits;
    // The size the file is said to have (-1: unknown): a source serving
    // another size is dropped before any of its bytes count.
    int64_t m_nDeclaredSize = -1;
    // Digests of the file's pieces: checked with the whole file, and only
    // the pieces that fail are fetched again, from the other sources.
    std::shared_ptr<const PieceDigests> m_pPieceDigests;
};

// The transfer of one URL task: its sources and connections, which bytes
// have arrived, the write cache and the file, and which pieces are safely
// on disk. A piece counts as done (and enters the resume record) only after
// its bytes were synced, so a process killed at any moment resumes without
// corrupt data.
class UrlDownload : private SourceConnectionOwner, private FileWriterListener {
public:
    // Rounds of fetching bad pieces again before the file counts as bad.
    static constexpr int32_t kMaxMendRounds = 3;
    UrlDownload(NetworkThread* thread, UrlDownloadListener* listener);
    ~UrlDownload() override;

    // Adds a source unless one with the same URL is there; its index.
    int32_t AddSource(const UrlDataSource& source);
    // 0, or the error the task fails with. May end the download at once.
    int32_t Begin(const UrlDownloadSetup& setup);
    // Stops every connection, then writes out what is cached, syncs and
    // closes the file on the disk thread, so the resume record covers all
    // data received. True when the listener is to hear the end later:
    // OnDownloadStopped, or OnDownloadEnded for an ending already under way
    // (completion or failure goes on); false when nothing was running.
    bool Stop();
    UrlDownloadSnapshot Snapshot();
    // What the last error is about, for a person ("expected sha-256 ...,
    // got ..."); empty when the code says it all.
    const std::string& ErrorDetail() const { return m_strErrorDetail; }

    // For tests.
    size_t ConnectionCount() const { return m_connections.size(); }
    const PieceLayout& Layout() const { return m_layout; }

private:
    using ConnectionPtr = std::unique_ptr<SourceConnection>;

    int32_t BeginFresh(const UrlDownloadSetup& setup);
    int32_t BeginResume(const UrlDownloadSetup& setup);
    void SetSize(int64_t size);
    void StartTimers();
    void ConnectMore();
    bool MayTakeConnection(const UrlSource& source) const;
    // Whether a source without ranges may be fetched from zero once more.
    bool MayRestart(UrlSource& source);
    SourceConnection* OpenConnection(UrlSource* source, int64_t position);
    std::vector<int64_t> OtherPositions(const SourceConnection* self, bool answeredOnly = false) const;
    void RemoveConnection(SourceConnection* connection);
    // Gives a source up with every connection it has.
    void DropSource(UrlSource* source, int32_t error);
    void StopConnections();
    void ResumePausedConnections();
    int32_t EnsureWriter();
    // How many of `length` bytes at `offset` this connection may deliver.
    size_t Acceptable(SourceConnection* connection, int64_t offset, size_t length);
    void Accepted(SourceConnection* connection, int64_t offset, size_t length);
    // Drops the sources that alone delivered a bad piece, forgets the bad
    // bytes and fetches them again; false when no source is left for that.
    bool Mend(const std::vector<int64_t>& badPieces);
    void SyncCompletedPieces();
    void CheckComplete();
    void Complete();
    void FinishCompletion(int32_t error);
    // The file is whole, closed and synced: hashed on the check's thread
    // when a digest is expected, then renamed to its final name.
    void CheckChecksum();
    void OnChecked(const ChecksumOutcome& outcome);
    void Finalize();
    void Fail(int32_t error);
    void EndWith(int32_t error);
    // Forgets every byte received. False when the old file is still being
    // closed: ConnectMore goes on once it is.
    bool RestartWithoutRanges();
    void RefreshRecord();

    // SourceConnectionOwner
    void OnConnectionResponse(SourceConnection* connection, int64_t length) override;
    size_t OnConnectionData(SourceConnection* connection, int64_t offset, const char* data,
                            size_t length) override;
    void OnConnectionRangeDone(SourceConnection* connection) override;
    bool ReserveData(SourceConnection* connection, int64_t offset, size_t wanted, char*& room,
                     size_t& granted) override;
    void CommitData(SourceConnection* connection, int64_t offset, size_t length) override;
    SpliceResult SpliceData(SourceConnection* connection, int64_t offset, size_t wanted, Stream& from,
                            size_t& moved) override;
    void OnConnectionNameSuggested(SourceConnection* connection, const std::u16string& name) override;
    void OnConnectionDigest(SourceConnection* connection, const ExpectedChecksum& digest) override;
    void OnConnectionFinished(SourceConnection* connection, int32_t error) override;
    bool CanAcceptData() override;
    int64_t KnownFileSize() override { return m_layout.TotalLength(); }
    std::shared_ptr<TaskRateLimits> TaskLimits() override { return m_pLimits; }

    // FileWriterListener
    void OnRangesWritten(const std::vector<ByteRange>& ranges) override;
    void OnSynced(uint64_t token) override;
    void OnWriteFailed(int32_t error) override;

    // kFinishing: complete, the file being closed and renamed; kChecking:
    // closed, its digest being computed; kClosing: failed or stopped, the
    // file being closed; kEnded: the listener knows.
    enum Phase { kIdle, kRunning, kFinishing, kChecking, kClosing, kEnded };
    // Every phase change goes through here, so a debug line shows each one.
    void SetPhase(Phase phase);

    NetworkThread* m_pThread;
    UrlDownloadListener* m_pListener;
    Phase m_nPhase = kIdle;
    int32_t m_nMaxConnections = 1;

    std::vector<std::unique_ptr<UrlSource>> m_sources;
    std::list<ConnectionPtr> m_connections;
    std::vector<ConnectionPtr> m_graveyard;  // destroyed on the next loop round
    std::unique_ptr<ClosureTarget> m_pCleanup;

    PieceLayout m_layout;
    PieceState m_pieces;           // synced pieces
    ByteRangeSet m_received;       // bytes handed to the writer
    std::map<int64_t, int64_t> m_mapWrittenPerPiece;  // bytes written, for pieces not yet complete
    std::vector<int64_t> m_writtenPieces;               // fully written, waiting for a sync
    ResumeRecord m_record;
    DownloadFileName m_name;
    std::unique_ptr<FileWriter> m_pWriter;
    std::unique_ptr<FileWriter> m_pRestartWriter;  // the old file, closing before a restart
    RateMeter m_rate;
    std::unique_ptr<Timer> m_pFlushTimer;   // syncs completed pieces (5000 ms)
    std::unique_ptr<Timer> m_pWriterTimer;  // writes out the cache (3000 ms)
    int64_t m_nReceived = 0;  // for downloads of unknown size
    int32_t m_nLastError = 0;
    ExpectedChecksum m_checksum;  // the user's, else the record's, else a server's
    std::shared_ptr<TaskRateLimits> m_pLimits;  // the task's, for every connection; may be null
    std::unique_ptr<ChecksumCheck> m_pCheck;
    int64_t m_nDeclaredSize = -1;
    std::shared_ptr<const PieceDigests> m_pPieceDigests;
    // Per digest piece: the sources that delivered its bytes this round.
    std::vector<std::vector<UrlSource*>> m_vecPieceSources;
    int32_t m_nMendRounds = 0;
    std::string m_strErrorDetail;
    LifeToken m_life;
};

}  // namespace quarvel
