/*
 * Shows a .torrent's contents so a torrent task can be created. The constructor parses the file
 * through the engine into a TorrentContents it owns. It fills in the proposed name, the total size
 * and the file list, and it refreshes the free space whenever the chosen folder changes.
 * SetReadOnly turns the same dialog into a properties view of an existing task. In create mode,
 * accept checks the name before closing.
 */
#include "create_bt_task_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "language_table.h"
#include "model/bittorrent_task.h"
#include "qt_text.h"
#include "save_folder_edit.h"
#include "task_formats.h"
#include "torrent_file_list.h"

namespace pellago {

CCreateBTTaskDlg::CCreateBTTaskDlg(const LanguageTable& texts, EngineInterface& engine, const QString& torrentPath,
                                   const QString& saveFolder, QWidget* parent)
    : QDialog(parent),
      m_texts(texts),
      m_strTorrentPath(torrentPath),
      m_pContents(std::make_unique<TorrentContents>(engine, ToU16String(torrentPath))),
      m_pSaveTo(new SaveFolderEdit(texts, saveFolder, this)),
      m_pName(new QLineEdit(this)),
      m_pSize(new QLabel(this)),
      m_pFreeSpace(new QLabel(this)),
      m_pSelectAll(new QPushButton(this)),
      m_pSelectNone(new QPushButton(this)),
      m_pFiles(new TorrentFileList(this)),
      m_pButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    setObjectName(u"createBtTaskDialog"_qs);
    // The four captions get their texts in ApplyTexts, which SetReadOnly runs again so the title
    // matches the mode.
    for (QLabel*& label : m_labels) label = new QLabel(this);
    m_pName->setObjectName(u"name"_qs);
    m_pSize->setObjectName(u"size"_qs);
    m_pFreeSpace->setObjectName(u"freeSpace"_qs);
    for (QLabel* value : {m_pSize, m_pFreeSpace}) {
        // Plain text, so the size strings are never read as markup; selectable, so they can be
        // copied.
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    // With autoDefault off, these buttons never become the default, so Enter goes to the dialog's
    // default button.
    m_pSelectAll->setAutoDefault(false);
    m_pSelectNone->setAutoDefault(false);

    const TorrentContents& contents = *m_pContents;
    m_pName->setText(ToQString(contents.ProposedName()));
    // A negative total size leaves the size label empty.
    if (contents.TotalSize() >= 0) m_pSize->setText(FormatSize(contents.TotalSize()));
    // The second argument is the set of rows to check: here the contents' ListedIndexes, and in
    // SetReadOnly the task's stored selection.
    m_pFiles->SetFiles(contents.Files(), contents.ListedIndexes());
    // Fills in the free space for the starting folder; later changes come through folderChanged.
    UpdateFreeSpace();

    connect(m_pSaveTo, &SaveFolderEdit::folderChanged, this, &CCreateBTTaskDlg::UpdateFreeSpace);
    connect(m_pSelectAll, &QPushButton::clicked, this, [this] { m_pFiles->SetAllChecked(true); });
    connect(m_pSelectNone, &QPushButton::clicked, this, [this] { m_pFiles->SetAllChecked(false); });
    connect(m_pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(m_labels[0], m_pSaveTo);
    form->addRow(m_labels[1], m_pName);
    auto* sizes = new QHBoxLayout;
    sizes->addWidget(m_pSize, 1);
    // The free-space caption sits inside the size row, between the two values.
    sizes->addWidget(m_labels[3]);
    sizes->addWidget(m_pFreeSpace, 1);
    form->addRow(m_labels[2], sizes);
    auto* selection = new QHBoxLayout;
    selection->addWidget(m_pSelectAll);
    selection->addWidget(m_pSelectNone);
    selection->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(selection);
    layout->addWidget(m_pFiles, 1);
    layout->addWidget(m_pButtons);
    resize(600, 440);
    ApplyTexts();
}

CCreateBTTaskDlg::~CCreateBTTaskDlg() = default;

void CCreateBTTaskDlg::ApplyTexts() {
    setWindowTitle(m_texts.GetText(m_bReadOnly ? u"ID_CONTEXT_MENU_TASK_PROPERTIES"_qs : u"ID_DLG_CREATE_BT_TASK"_qs));
    m_labels[0]->setText(m_texts.GetText(u"ID_DLG_SAVE_TO"_qs));
    m_labels[1]->setText(m_texts.GetText(u"ID_DLG_NAME"_qs));
    m_labels[2]->setText(m_texts.GetText(u"ID_DLG_SIZE"_qs));
    m_labels[3]->setText(m_texts.GetText(u"ID_DLG_FREE_DISK_SIZE"_qs));
    m_pSelectAll->setText(m_texts.GetText(u"ID_DLG_SELECT_ALL"_qs));
    m_pSelectNone->setText(m_texts.GetText(u"ID_DLG_SELECT_NONE"_qs));
    m_pFiles->ApplyTexts(m_texts);
    m_pButtons->button(QDialogButtonBox::Ok)->setText(m_texts.GetText(u"ID_DLG_OK"_qs));
    m_pButtons->button(QDialogButtonBox::Cancel)->setText(m_texts.GetText(u"ID_DLG_CANCEL"_qs));
}

void CCreateBTTaskDlg::UpdateFreeSpace() {
    // A negative result blanks the label instead of showing a size.
    int64_t free = FreeDiskBytes(m_pSaveTo->Folder());
    m_pFreeSpace->setText(free >= 0 ? FormatSize(free) : QString());
}

void CCreateBTTaskDlg::SetReadOnly(CBittorrentTask& task) {
    m_bReadOnly = true;
    const BTTaskCreateParameter& parameter = task.m_createParameter;
    // The text is set directly, and UpdateFreeSpace below then refreshes the free space for the
    // task's folder whether or not folderChanged fires.
    m_pSaveTo->Edit()->setText(ToQString(parameter.m_strSaveFolder));
    m_pSaveTo->SetReadOnly();
    m_pName->setText(ToQString(parameter.m_strName));
    m_pName->setReadOnly(true);
    UpdateFreeSpace();
    // The same files as in create mode, checked by the selection the task was created with.
    m_pFiles->SetFiles(m_pContents->Files(), parameter.m_setSelectedFiles);
    task.GetDownloadedBytes();  // brings the per-file counts up to date while it runs
    // The per-file progress comes from the counts that the call above refreshed.
    m_pFiles->SetProgress(task.m_downloadInfo.m_deqFileDownloaded);
    ApplyTexts();
}

void CCreateBTTaskDlg::accept() {
    // In properties mode the name cannot be edited, so accept closes without checking it.
    if (!m_bReadOnly) {
        // The name becomes a folder entry under the save folder: it must
        // stay one. Only a torrent that could not be read may leave it empty.
        QString name = Name();
        bool plain = name.isEmpty() ? m_pContents->ListedFiles().empty() : IsPlainFileName(ToU16String(name));
        // A refused name beeps and keeps the dialog open, with focus in the name and its text
        // selected.
        if (!plain) {
            QApplication::beep();
            m_pName->setFocus();
            m_pName->selectAll();
            return;
        }
    }
    QDialog::accept();
}

QString CCreateBTTaskDlg::SaveFolder() const { return m_pSaveTo->Folder(); }
// Trimmed, so the name that accept checks is the same one that callers receive.
QString CCreateBTTaskDlg::Name() const { return m_pName->text().trimmed(); }
std::set<int> CCreateBTTaskDlg::Selection() const { return m_pFiles->CheckedIndexes(); }
QString CCreateBTTaskDlg::SizeText() const { return m_pSize->text(); }
QString CCreateBTTaskDlg::FreeSpaceText() const { return m_pFreeSpace->text(); }

}  // namespace pellago
