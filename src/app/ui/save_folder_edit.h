#pragma once
// The "Save to" row of the creation dialogs: the folder's edit and the
// "..." button that opens the folder chooser.
#include <QWidget>

class QLineEdit;
class QPushButton;

namespace pellago {

class LanguageTable;

class SaveFolderEdit : public QWidget {
    Q_OBJECT
public:
    SaveFolderEdit(const LanguageTable& texts, const QString& folder, QWidget* parent = nullptr);

    QString Folder() const;
    // Properties mode: the folder is shown, not changed.
    void SetReadOnly();
    QLineEdit* Edit() const { return m_pEdit; }
    QPushButton* BrowseButton() const { return m_pBrowse; }

signals:
    // A folder was picked in the chooser, or the edit was left changed.
    void folderChanged(const QString& folder);

private:
    const LanguageTable& m_texts;
    QLineEdit* m_pEdit;
    QPushButton* m_pBrowse;
};

// The bytes the caller may still write on the drive that holds the folder
// (the nearest existing folder above it when it does not exist yet); -1
// when that cannot be told.
int64_t FreeDiskBytes(const QString& folder);

}  // namespace pellago
