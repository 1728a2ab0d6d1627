#pragma once
// The dialog that creates a torrent download from a .torrent file: the
// folder, the name, the torrent's size and the free space of the folder's
// drive, and the files to download. Also shows an existing torrent task's
// parameters, with its files still selectable.
#include <QDialog>
#include <memory>
#include <set>

#include "model/torrent_contents.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pellago {

class CBittorrentTask;
class LanguageTable;
class SaveFolderEdit;
class TorrentFileList;

class CCreateBTTaskDlg : public QDialog {
    Q_OBJECT
public:
    // Loads the torrent through the engine; one it cannot parse opens with
    // no files and no size.
    CCreateBTTaskDlg(const LanguageTable& texts, EngineInterface& engine, const QString& torrentPath,
                     const QString& saveFolder, QWidget* parent = nullptr);
    ~CCreateBTTaskDlg() override;

    // Properties mode: the task's folder and name, read-only; its selection
    // checked and each file's progress.
    void SetReadOnly(CBittorrentTask& task);

    QString SaveFolder() const;
    QString Name() const;
    // The indexes of the checked rows.
    std::set<int> Selection() const;
    TorrentContents& Contents() { return *m_pContents; }
    const QString& TorrentPath() const { return m_strTorrentPath; }

    SaveFolderEdit& FolderEdit() const { return *m_pSaveTo; }
    QLineEdit* NameEdit() const { return m_pName; }
    TorrentFileList& FileList() const { return *m_pFiles; }
    QPushButton* SelectAllButton() const { return m_pSelectAll; }
    QPushButton* SelectNoneButton() const { return m_pSelectNone; }
    QString SizeText() const;
    QString FreeSpaceText() const;

public slots:
    void accept() override;

private:
    void ApplyTexts();
    void UpdateFreeSpace();

    const LanguageTable& m_texts;
    QString m_strTorrentPath;
    std::unique_ptr<TorrentContents> m_pContents;
    bool m_bReadOnly = false;
    SaveFolderEdit* m_pSaveTo;
    QLineEdit* m_pName;
    QLabel* m_pSize;
    QLabel* m_pFreeSpace;
    QPushButton* m_pSelectAll;
    QPushButton* m_pSelectNone;
    TorrentFileList* m_pFiles;
    QDialogButtonBox* m_pButtons;
    QLabel* m_labels[4];
};

}  // namespace pellago
