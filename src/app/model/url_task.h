#pragma once
#include <cstdint>
#include <string>

#include "model/task.h"

namespace pellago {

// What the user gave when creating the task; fields in stored order.
struct UrlTaskCreateParameter {
    std::u16string m_strUrl;  // HTTP, HTTPS or FTP URL, or a magnet link
    std::u16string m_strFileName;
    std::u16string m_strSaveFolder;
    std::u16string m_strReferer;
    std::u16string m_strUserName;
    std::u16string m_strPassword;  // stored as is: the file format holds it
    int m_nConnections = 5;
    std::u16string m_strCookie;
    std::string m_strPostData;
    int m_nMethod = 0;
    // The digest the file must have, "TYPE=HEX" as the engine takes it
    // (TaskSetChecksum); empty: none. Stored from class version 1 on.
    std::string m_strChecksum;
    // The task's own limits; stored from class version 2 on.
    TaskSpeedLimits m_limits;
    // A file of a Metalink: the copy kept in the program's folder and the
    // file's index in it; the engine task is made from it (all mirrors,
    // size, hashes). Empty and -1 otherwise. Stored from class version 3 on.
    std::u16string m_strMetalink;
    int m_nMetalinkFile = -1;

    bool operator==(const UrlTaskCreateParameter&) const = default;
};

// Progress facts last reported by the engine; fields in stored order.
struct UrlTaskDownloadInfo {
    int m_nErrorCode = 0;
    std::u16string m_strEngineFileName;
    std::u16string m_strTempFilePath;
    std::string m_strResumeData;  // opaque, handed back on the next start
    int64_t m_nTotalSize = -1;
    int64_t m_nDownloaded = 0;

    bool operator==(const UrlTaskDownloadInfo&) const = default;
};

class CUrlTask final : public CTask {
public:
    static constexpr int kErrorFileSizeNotMatch = QUARVEL_ERROR_FILE_SIZE_NOT_MATCH;
    // A file that keeps changing size on the server is started again from
    // zero this many times (by the tick), then left failed with the code.
    static constexpr int kMaxSizeRestarts = 3;

    CUrlTask() { m_nType = kTaskTypeUrl; }
    explicit CUrlTask(const UrlTaskCreateParameter& parameter) : CUrlTask() { m_createParameter = parameter; }

    bool Start(int nFlag) override;
    void Stop(bool bReleaseNow) override;
    QuarvelTask BeginStop() override;
    void FinishStop(bool bReleaseNow) override;
    int SetStreamingMode(int nOn) override;
    std::u16string GetFullPath() override;
    std::u16string GetSavePath() override;
    std::u16string GetName() override;
    int64_t GetTotalSize() override;
    int64_t GetDownloadedBytes() override;
    void DeleteFiles() override;
    bool IsRunning() override;
    bool IsCompleted() override;
    TaskState GetState() override;
    int GetErrorCode() override;
    std::u16string GetErrorText() override;
    int GetCheckPermille() const override { return m_hEngineTask != nullptr ? m_nCheckPermille : -1; }
    void OnTimer() override;
    const TaskSpeedLimits& GetSpeedLimits() const override { return m_createParameter.m_limits; }
    std::unique_ptr<CTask> CloneStored() const override;
    bool StoredEquals(const CTask& stored) const override;

    // Copies the engine's file name, temporary path and resume record.
    void RefreshDownloadInfo();

    UrlTaskCreateParameter m_createParameter;
    UrlTaskDownloadInfo m_downloadInfo;
    TaskState m_nState = kTaskNew;
    int m_nSizeRestarts = 0;  // since the last start by the user; not persisted
    // The engine's text for the last error, with the values behind it (the
    // two digests of a checksum mismatch); not persisted.
    std::u16string m_strErrorText;
    int m_nCheckPermille = -1;  // polled by the tick while the engine hashes the file; not persisted

protected:
    TaskSpeedLimits& StoredSpeedLimits() override { return m_createParameter.m_limits; }

private:
    bool StartEngineTask();
    // The engine task of a Metalink's file, read again from the kept copy.
    bool StartMetalinkTask();
    // What both kinds of start do once the engine task exists.
    bool RunEngineTask(QuarvelTask task);
    // Whether a failure with this code is to be answered by a restart.
    bool RestartDue(int code) const { return code == kErrorFileSizeNotMatch && m_nSizeRestarts < kMaxSizeRestarts; }
};

}  // namespace pellago
