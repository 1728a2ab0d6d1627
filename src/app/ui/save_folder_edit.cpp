/*
 * Builds a row from a line edit and a browse button whose width fits its translated text. It emits
 * folderChanged when the chooser returns a folder or an edited field is left. Both paths report
 * Folder(), the trimmed text. FreeDiskBytes works out the space on the drive of a folder that may
 * not exist yet.
 */
#include "save_folder_edit.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStorageInfo>

#include "language_table.h"

namespace pellago {

SaveFolderEdit::SaveFolderEdit(const LanguageTable& texts, const QString& folder, QWidget* parent)
    : QWidget(parent), m_texts(texts), m_pEdit(new QLineEdit(folder, this)), m_pBrowse(new QPushButton(this)) {
    m_pEdit->setObjectName(u"saveFolder"_qs);
    m_pBrowse->setObjectName(u"browseFolder"_qs);
    m_pBrowse->setText(texts.GetText(u"ID_DLG_BROWSE"_qs));
    m_pBrowse->setAutoDefault(false);
    m_pBrowse->setFixedWidth(m_pBrowse->fontMetrics().horizontalAdvance(m_pBrowse->text()) + 24);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_pEdit, 1);
    row->addWidget(m_pBrowse);
    connect(m_pBrowse, &QPushButton::clicked, this, [this] {
        QString chosen = QFileDialog::getExistingDirectory(this, m_texts.GetText(u"ID_DLG_CHOOSE_FOLDER"_qs),
                                                           Folder(), QFileDialog::ShowDirsOnly);
        // A cancelled chooser returns an empty string, so the edit and the signal are left alone.
        if (chosen.isEmpty()) return;
        m_pEdit->setText(QDir::toNativeSeparators(chosen));
        emit folderChanged(Folder());
    });
    connect(m_pEdit, &QLineEdit::editingFinished, this, [this] {
        // editingFinished also fires on Return or focus loss without any change; the modified flag
        // limits the signal to real edits, and clearing it stops the next editingFinished from
        // repeating it.
        if (m_pEdit->isModified()) emit folderChanged(Folder());
        m_pEdit->setModified(false);
    });
}

QString SaveFolderEdit::Folder() const { return m_pEdit->text().trimmed(); }

void SaveFolderEdit::SetReadOnly() {
    m_pEdit->setReadOnly(true);
    m_pBrowse->setEnabled(false);
}

int64_t FreeDiskBytes(const QString& folder) {
    // An empty path would otherwise resolve to the working directory through QDir.
    if (folder.isEmpty()) return -1;
    QFileInfo at(QDir::cleanPath(QDir(folder).absolutePath()));
    // A folder that is still to be made lies on the drive of its nearest
    // existing parent.
    while (!at.exists() && !at.isRoot()) at.setFile(at.absolutePath());
    QStorageInfo storage(at.absoluteFilePath());
    if (!storage.isValid() || !storage.isReady()) return -1;
    return storage.bytesAvailable();
}

}  // namespace pellago
