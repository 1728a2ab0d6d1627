#pragma once
// The dialog that creates a download from a magnet link: the link and the
// folder. The engine fetches the torrent's metadata for it; the torrent
// download follows when that is done.
#include <QDialog>

#include "model/url_task.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace pellago {

class LanguageTable;
class SaveFolderEdit;

class CCreateMagnetTaskDlg : public QDialog {
    Q_OBJECT
public:
    CCreateMagnetTaskDlg(const LanguageTable& texts, const QString& link, const QString& saveFolder,
                         QWidget* parent = nullptr);

    // Only the link and the folder; every other field at its default.
    UrlTaskCreateParameter Parameter() const;
    QString SaveFolder() const;
    // Properties mode: nothing can be changed.
    void SetReadOnly();

    QLineEdit* LinkEdit() const { return m_pLink; }
    SaveFolderEdit& FolderEdit() const { return *m_pSaveTo; }

public slots:
    void accept() override;

private:
    const LanguageTable& m_texts;
    QLineEdit* m_pLink;
    SaveFolderEdit* m_pSaveTo;
    QDialogButtonBox* m_pButtons;
    QLabel* m_labels[2];
};

}  // namespace pellago
