/*
 * Generates and previews a series of URLs from one pattern that holds the placeholder (*).
 * BatchUrls replaces the placeholder with each number From..To, zero-padded to a width, or with
 * each letter From..To. The dialog recomputes the preview on every edit of the pattern, the range
 * or the mode. The last result is kept in m_preview, which Urls returns after acceptance, and
 * accept refuses a range flagged as too many.
 */
#include "create_batch_task_dialog.h"

#include <algorithm>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "language_table.h"
#include "save_folder_edit.h"

namespace pellago {

namespace {

// Zero-padding is capped far below anything that could hurt; the edit takes
// two digits.
constexpr int kMaxWidth = 99;

// Only ASCII a-z or A-Z count, and both ends must share a case, so a..Z or a..5 gives false.
bool SameCaseLetters(QChar from, QChar to) {
    auto lower = [](QChar c) { return c >= u'a' && c <= u'z'; };
    auto upper = [](QChar c) { return c >= u'A' && c <= u'Z'; };
    return (lower(from) && lower(to)) || (upper(from) && upper(to));
}

QString WithValue(const QString& pattern, qsizetype at, const QString& value) {
    // Copies the pattern and replaces the placeholder's three characters starting at at; e.g.
    // "f(*).zip" with "07" gives "f07.zip".
    return QString(pattern).replace(at, kBatchPlaceholder.size(), value);
}

}  // namespace

BatchPreview BatchUrls(const QString& pattern, const BatchRange& range) {
    BatchPreview preview;
    // Only the first (*) is replaced; any later ones stay in the URLs as literal text.
    const qsizetype at = pattern.indexOf(kBatchPlaceholder);
    if (at < 0) return preview;
    if (range.m_bLetters) {
        if (range.m_strFrom.size() != 1 || range.m_strTo.size() != 1) return preview;
        const QChar from = range.m_strFrom[0];
        const QChar to = range.m_strTo[0];
        if (!SameCaseLetters(from, to)) return preview;
        // Inclusive, so at most 26 URLs; a reversed range such as z..a gives none because the loop
        // never runs.
        for (char16_t c = from.unicode(); c <= to.unicode(); ++c) preview.m_listUrls.push_back(WithValue(pattern, at, QChar(c)));
        return preview;
    }
    bool fromOk = false;
    bool toOk = false;
    const qint64 from = range.m_strFrom.toLongLong(&fromOk);
    const qint64 to = range.m_strTo.toLongLong(&toOk);
    // toLongLong fails on empty text, so a blank From or To gives an empty preview, not
    // m_bTooMany.
    if (!fromOk || !toOk || to < from) return preview;
    // Compared as a difference first: From and To near the ends of the
    // range must not overflow the count.
    if (static_cast<quint64>(to) - static_cast<quint64>(from) >= static_cast<quint64>(kMaxBatchUrls)) {
        preview.m_bTooMany = true;
        return preview;
    }
    // 0 means no padding; a larger typed width is capped at kMaxWidth.
    const int width = std::clamp(range.m_nWidth, 0, kMaxWidth);
    preview.m_listUrls.reserve(static_cast<qsizetype>(to - from + 1));
    for (qint64 i = from; i <= to; ++i)
        preview.m_listUrls.push_back(WithValue(pattern, at, QString::asprintf("%0*lld", width, static_cast<long long>(i))));
    return preview;
}

CCreateBatchTaskDlg::CCreateBatchTaskDlg(const LanguageTable& texts, const QString& saveFolder, QWidget* parent)
    : QDialog(parent),
      m_texts(texts),
      m_pPattern(new QLineEdit(this)),
      m_pNumbers(new QRadioButton(this)),
      m_pNumberFrom(new QLineEdit(u"1"_qs, this)),
      m_pNumberTo(new QLineEdit(u"10"_qs, this)),
      m_pWidth(new QLineEdit(u"1"_qs, this)),
      m_pLetters(new QRadioButton(this)),
      m_pLetterFrom(new QLineEdit(u"a"_qs, this)),
      m_pLetterTo(new QLineEdit(u"z"_qs, this)),
      m_pPreview(new QPlainTextEdit(this)),
      m_pTooMany(new QLabel(this)),
      m_pSaveTo(new SaveFolderEdit(texts, saveFolder, this)),
      m_pButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    setObjectName(u"createBatchTaskDialog"_qs);
    m_pPattern->setObjectName(u"pattern"_qs);
    m_pPattern->setMinimumWidth(460);
    m_pPattern->setPlaceholderText(u"http://example.com/file(*).zip"_qs);
    // Digits only, as many as an int holds; the width takes two.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(u"[0-9]{0,9}"_qs), this);
    m_pNumberFrom->setValidator(digits);
    m_pNumberTo->setValidator(digits);
    m_pWidth->setValidator(new QRegularExpressionValidator(QRegularExpression(u"[0-9]{0,2}"_qs), this));
    m_pLetterFrom->setMaxLength(1);
    m_pLetterTo->setMaxLength(1);
    for (QLineEdit* edit : {m_pNumberFrom, m_pNumberTo, m_pWidth, m_pLetterFrom, m_pLetterTo}) edit->setMaximumWidth(90);
    m_pPreview->setObjectName(u"preview"_qs);
    m_pPreview->setReadOnly(true);
    m_pPreview->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_pTooMany->setObjectName(u"tooMany"_qs);
    m_pTooMany->setWordWrap(true);
    m_pTooMany->setStyleSheet(u"color: #b00000;"_qs);
    m_pTooMany->hide();
    // Number mode is the starting mode; UpdateMode at the end of the constructor then disables the
    // letter edits.
    m_pNumbers->setChecked(true);

    auto* range = new QGridLayout;
    // Each call makes a new label, because one widget can take only one place in a layout; the
    // repeated From and To keys therefore get a widget per row.
    auto label = [this](const char16_t* key) { return new QLabel(m_texts.GetText(QString::fromUtf16(key)), this); };
    range->addWidget(m_pNumbers, 0, 0);
    range->addWidget(label(u"ID_DLG_FROM"), 0, 1);
    range->addWidget(m_pNumberFrom, 0, 2);
    range->addWidget(label(u"ID_DLG_TO"), 0, 3);
    range->addWidget(m_pNumberTo, 0, 4);
    range->addWidget(label(u"ID_DLG_WILDCARD_LENGTH"), 0, 5);
    range->addWidget(m_pWidth, 0, 6);
    range->addWidget(m_pLetters, 1, 0);
    range->addWidget(label(u"ID_DLG_FROM"), 1, 1);
    range->addWidget(m_pLetterFrom, 1, 2);
    range->addWidget(label(u"ID_DLG_TO"), 1, 3);
    range->addWidget(m_pLetterTo, 1, 4);
    range->setColumnStretch(7, 1);

    auto* form = new QFormLayout;
    form->addRow(label(u"ID_DLG_URL_PATTERN"), m_pPattern);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(range);
    layout->addWidget(label(u"ID_DLG_PREVIEW"));
    layout->addWidget(m_pPreview, 1);
    layout->addWidget(m_pTooMany);
    auto* saveRow = new QFormLayout;
    saveRow->addRow(label(u"ID_DLG_SAVE_TO"), m_pSaveTo);
    layout->addLayout(saveRow);
    layout->addWidget(m_pButtons);
    resize(640, 460);

    setWindowTitle(texts.GetText(u"ID_DLG_CREATE_BATCH_TASK"_qs));
    m_pNumbers->setText(texts.GetText(u"ID_DLG_BATCH_NUMBERS"_qs));
    m_pLetters->setText(texts.GetText(u"ID_DLG_BATCH_LETTERS"_qs));
    m_pTooMany->setText(texts.GetText(u"ID_DLG_BATCH_TOO_MANY"_qs));
    m_pButtons->button(QDialogButtonBox::Ok)->setText(texts.GetText(u"ID_DLG_OK"_qs));
    m_pButtons->button(QDialogButtonBox::Cancel)->setText(texts.GetText(u"ID_DLG_CANCEL"_qs));

    connect(m_pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Only m_pNumbers is connected: both radio buttons share this parent and are auto-exclusive,
    // so it toggles whenever either mode is picked.
    connect(m_pNumbers, &QRadioButton::toggled, this, &CCreateBatchTaskDlg::UpdateMode);
    for (QLineEdit* edit : {m_pPattern, m_pNumberFrom, m_pNumberTo, m_pWidth, m_pLetterFrom, m_pLetterTo})
        connect(edit, &QLineEdit::textChanged, this, &CCreateBatchTaskDlg::UpdatePreview);
    // Runs once now, so the enabled states and the preview match the defaults before the dialog
    // shows.
    UpdateMode();
}

void CCreateBatchTaskDlg::UpdateMode() {
    const bool numbers = m_pNumbers->isChecked();
    for (QLineEdit* edit : {m_pNumberFrom, m_pNumberTo, m_pWidth}) edit->setEnabled(numbers);
    for (QLineEdit* edit : {m_pLetterFrom, m_pLetterTo}) edit->setEnabled(!numbers);
    UpdatePreview();
}

void CCreateBatchTaskDlg::UpdatePreview() {
    BatchRange range;
    // The mode is read from m_pLetters. The width is passed in letter mode too, where BatchUrls
    // ignores it.
    range.m_bLetters = m_pLetters->isChecked();
    range.m_strFrom = range.m_bLetters ? m_pLetterFrom->text() : m_pNumberFrom->text();
    range.m_strTo = range.m_bLetters ? m_pLetterTo->text() : m_pNumberTo->text();
    // toInt gives 0 for an empty width edit, which means no padding.
    range.m_nWidth = m_pWidth->text().toInt();
    // The pattern is trimmed, so leading or trailing spaces never reach the URLs.
    m_preview = BatchUrls(m_pPattern->text().trimmed(), range);
    m_pPreview->setPlainText(m_preview.m_listUrls.join(u'\n'));
    // The warning shows only for a range refused as too large; other failures just leave the
    // preview empty.
    m_pTooMany->setVisible(m_preview.m_bTooMany);
}

QString CCreateBatchTaskDlg::PreviewText() const { return m_pPreview->toPlainText(); }
bool CCreateBatchTaskDlg::IsTooManyShown() const { return !m_pTooMany->isHidden(); }
QString CCreateBatchTaskDlg::SaveFolder() const { return m_pSaveTo->Folder(); }

void CCreateBatchTaskDlg::accept() {
    // The dialog stays open, and the To number gets focus with its text selected, so typing
    // replaces it.
    if (m_preview.m_bTooMany) {
        QApplication::beep();
        m_pNumberTo->setFocus();
        m_pNumberTo->selectAll();
        return;
    }
    QDialog::accept();
}

}  // namespace pellago
