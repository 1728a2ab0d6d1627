/*
 * Builds the task property area: a general tab with the task's source, save path, two editable
 * speed limits and a piece map, plus files and peers tabs that sit in the tab bar only while a
 * torrent task is shown. CTaskPropertyTabView::ShowTask hands the task to each tab and adds or
 * removes the torrent tabs, and Refresh then updates every tab in place from that same task
 * pointer. Limit edits flow from the spin boxes through ReportLimits to the handler set with
 * SetLimitsHandler, while ShowLimits copies the task's limits back into the boxes.
 */
#include "task_property_view.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <limits>
#include <utility>

#include "language_table.h"
#include "qt_text.h"
#include "model/bittorrent_task.h"
#include "model/url_task.h"

namespace pellago {

namespace {

// A label-like line edit that is read only, frameless and transparent, so a long source or path
// can still be selected and scrolled through.
QLineEdit* ReadOnlyField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setReadOnly(true);
    field->setFrame(false);
    field->setStyleSheet(u"QLineEdit { background: transparent; }"_qs);
    return field;
}

// KiB/s; 0 shows as the "unlimited" text.
QSpinBox* LimitField(QWidget* parent) {
    auto* field = new QSpinBox(parent);
    // The range runs over every non-negative int. Its minimum, 0, is the value that ApplyTexts
    // gives the unlimited special text.
    field->setRange(0, std::numeric_limits<int>::max());
    field->setSuffix(u" KiB/s"_qs);
    // Holding an arrow speeds up the steps, which matters over so wide a range.
    field->setAccelerated(true);
    return field;
}

}  // namespace

TaskGeneralInfoTab::TaskGeneralInfoTab(QWidget* parent)
    : QWidget(parent),
      m_pSourceLabel(new QLabel(this)),
      m_pSource(ReadOnlyField(this)),
      m_pSavePathLabel(new QLabel(this)),
      m_pSavePath(ReadOnlyField(this)),
      m_pDownloadLimitLabel(new QLabel(this)),
      m_pDownloadLimit(LimitField(this)),
      m_pUploadLimitLabel(new QLabel(this)),
      m_pUploadLimit(LimitField(this)),
      m_pPieceMap(new PieceMapView(this)) {
    auto* form = new QFormLayout;
    form->addRow(m_pSourceLabel, m_pSource);
    form->addRow(m_pSavePathLabel, m_pSavePath);
    // The download row holds its box, then the upload label and box on one line, with a stretch
    // keeping them packed to the left.
    auto* limits = new QHBoxLayout;
    limits->addWidget(m_pDownloadLimit);
    limits->addWidget(m_pUploadLimitLabel);
    limits->addWidget(m_pUploadLimit);
    limits->addStretch(1);
    form->addRow(m_pDownloadLimitLabel, limits);
    // A finished edit (Enter, or the focus leaving), not every keystroke.
    for (QSpinBox* field : {m_pDownloadLimit, m_pUploadLimit})
        connect(field, &QSpinBox::editingFinished, this, &TaskGeneralInfoTab::ReportLimits);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    // Stretch 1 gives the piece map all the height left below the form.
    layout->addWidget(m_pPieceMap, 1);
}

// Order matters here. The fields are cleared and the texts applied before the null check, so a
// null task leaves an empty tab with disabled limit boxes. ApplyTexts runs after m_pTask is set
// because the source label depends on the task's type.
void TaskGeneralInfoTab::SetTask(CTask* task, const LanguageTable& texts) {
    m_pTask = task;
    m_pPieceMap->Clear();
    m_pSource->clear();
    m_pSavePath->clear();
    ApplyTexts(texts);
    ShowLimits();
    if (task == nullptr) return;
    // Any type other than bittorrent is read as a URL task.
    if (task->m_nType == kTaskTypeBittorrent)
        m_pSource->setText(ToQString(static_cast<CBittorrentTask*>(task)->m_createParameter.m_strSource));
    else
        m_pSource->setText(ToQString(static_cast<CUrlTask*>(task)->m_createParameter.m_strUrl));
    // Shows the start of a long source rather than its end.
    m_pSource->setCursorPosition(0);
    Refresh();
}

void TaskGeneralInfoTab::Refresh() {
    if (m_pTask == nullptr) return;
    QString savePath = ToQString(m_pTask->GetSavePath());
    // The path is compared first so an unchanged path is not set again, and its cursor is not
    // pulled back to the start every refresh.
    if (m_pSavePath->text() != savePath) {
        m_pSavePath->setText(savePath);
        m_pSavePath->setCursorPosition(0);
    }
    // A box with focus may hold a value being typed. Overwriting it here would lose that edit
    // before editingFinished reports it.
    if (!m_pDownloadLimit->hasFocus() && !m_pUploadLimit->hasFocus()) ShowLimits();
    // The bitfield is copied by byte count, so zero bytes inside it are kept.
    std::string bitfield = m_pTask->GetBitfield();
    m_pPieceMap->SetMap(m_pTask->GetTotalSize(), m_pTask->GetBlockSize(),
                        QByteArray(bitfield.data(), static_cast<qsizetype>(bitfield.size())));
}

void TaskGeneralInfoTab::ApplyTexts(const LanguageTable& texts) {
    // With no task, the URL label is used.
    bool torrent = m_pTask != nullptr && m_pTask->m_nType == kTaskTypeBittorrent;
    m_pSourceLabel->setText(texts.GetText(torrent ? u"ID_DLG_SOURCE_TORRENT"_qs : u"ID_DLG_SOURCE_URL"_qs));
    m_pSavePathLabel->setText(texts.GetText(u"ID_DLG_SAVE_TO"_qs));
    m_pDownloadLimitLabel->setText(texts.GetText(u"ID_DLG_DOWNLOAD_LIMIT"_qs));
    m_pUploadLimitLabel->setText(texts.GetText(u"ID_DLG_UPLOAD_LIMIT"_qs));
    const QString unlimited = texts.GetText(u"ID_DLG_UNLIMITED"_qs);
    m_pDownloadLimit->setSpecialValueText(unlimited);
    m_pUploadLimit->setSpecialValueText(unlimited);
}

void TaskGeneralInfoTab::ShowLimits() {
    // With no task, the boxes show a default TaskSpeedLimits and are disabled.
    TaskSpeedLimits limits = m_pTask != nullptr ? m_pTask->GetSpeedLimits() : TaskSpeedLimits{};
    // Set by us, not by a person: no edit is reported.
    for (auto [field, value] :
         {std::pair{m_pDownloadLimit, limits.m_nDownload}, std::pair{m_pUploadLimit, limits.m_nUpload}}) {
        // Equal values are skipped, so no needless valueChanged signal or repaint happens.
        if (field->value() != value) field->setValue(value);
        field->setEnabled(m_pTask != nullptr);
    }
}

void TaskGeneralInfoTab::ReportLimits() {
    // This needs both a task and a handler. Without them the edit stays only in the box, and the
    // next ShowLimits overwrites it.
    if (m_pTask == nullptr || !m_fnLimits) return;
    // Both boxes are read together even when only one was edited, so the handler always gets the
    // full pair.
    TaskSpeedLimits limits{m_pDownloadLimit->value(), m_pUploadLimit->value()};
    // Leaving a box without changing it also emits editingFinished. The comparison with the task's
    // limits keeps such cases from reaching the handler.
    if (limits != m_pTask->GetSpeedLimits()) m_fnLimits(m_pTask, limits);
}

// The files and peers tabs are created once and kept. ShowTask only adds them to the tab bar or
// removes them, so the same widgets serve every torrent task.
CTaskPropertyTabView::CTaskPropertyTabView(const LanguageTable& texts, EngineInterface& engine, QWidget* parent)
    : QTabWidget(parent),
      m_texts(texts),
      m_pGeneral(new TaskGeneralInfoTab(this)),
      m_pFiles(new BitTorrentTaskPropertyTab(texts, engine, this)),
      m_pPeers(new BitTorrentTaskPeerTab(this)) {
    // The general tab's title starts empty and is set by ApplyTexts below.
    addTab(m_pGeneral, QString());
    // Shown only while a torrent task is.
    m_pFiles->hide();
    m_pPeers->hide();
    setDocumentMode(true);
    ApplyTexts();
}

void CTaskPropertyTabView::ShowTask(CTask* task) {
    // Showing the same task again does nothing, so a repeated selection does not clear the piece
    // map or the peer rows.
    if (task == m_pTask) return;
    m_pTask = task;
    m_pGeneral->SetTask(task, m_texts);
    // Non-torrent tasks give null here, which clears the files tab.
    auto* torrent = task != nullptr && task->m_nType == kTaskTypeBittorrent ? static_cast<CBittorrentTask*>(task)
                                                                            : nullptr;
    m_pFiles->SetTask(torrent);
    m_pPeers->Clear();
    // Presence is judged by the files tab's index. The peers tab is added and removed together
    // with it, so both are in the bar or neither is.
    bool shown = indexOf(m_pFiles) >= 0;
    if (torrent != nullptr && !shown) {
        addTab(m_pFiles, m_texts.GetText(u"ID_FILE_TAB"_qs));
        addTab(m_pPeers, u"Peer"_qs);
    } else if (torrent == nullptr && shown) {
        removeTab(indexOf(m_pPeers));
        removeTab(indexOf(m_pFiles));
    }
    if (torrent != nullptr) {
        // The previous torrent's peer count is reset to the bare title first. If the new report
        // cannot be read, RefreshPeers leaves the title without a count.
        setTabText(indexOf(m_pPeers), u"Peer"_qs);
        RefreshPeers();
    }
}

void CTaskPropertyTabView::Refresh() {
    m_pGeneral->Refresh();
    // The torrent-only refreshes run only while the torrent tabs are in the bar.
    if (indexOf(m_pFiles) < 0) return;
    m_pFiles->Refresh();
    RefreshPeers();
}

void CTaskPropertyTabView::RefreshPeers() {
    if (m_pTask == nullptr) return;
    // A negative count means the report was empty or not JSON. The title is then left as it was.
    int count = m_pPeers->Refresh(m_pTask->GetPeersJson());
    if (count < 0) return;
    // For example, 3 peers give "Peer(3)". The title is set only when it differs from the current
    // one.
    QString title = QString::asprintf("Peer(%d)", count);
    if (tabText(indexOf(m_pPeers)) != title) setTabText(indexOf(m_pPeers), title);
}

void CTaskPropertyTabView::ApplyTexts() {
    setTabText(indexOf(m_pGeneral), m_texts.GetText(u"ID_TASK_TAB"_qs));
    m_pGeneral->ApplyTexts(m_texts);
    m_pFiles->ApplyTexts();
    // The files tab's title is set only while the tab is present. ShowTask sets the title itself
    // when it adds the tab.
    if (indexOf(m_pFiles) >= 0) setTabText(indexOf(m_pFiles), m_texts.GetText(u"ID_FILE_TAB"_qs));
}

}  // namespace pellago
