/*
 * Builds the settings dialog from four pages. Each page loads a set of fields from an
 * ApplicationOption, names the first field holding an unacceptable value, and writes its fields
 * back. The sheet loads all pages from a copy of the record, shows them as tabs, and tracks the
 * page in view, so leaving that page or pressing OK first validates it; a refused field snaps the
 * tab back and takes focus. Numbers are typed as digits, and ReadNumber range-checks them both
 * when validating and when storing. StoreInto relies on acceptance having passed every page's
 * check, since Store reads the numbers without checking again.
 */
#include "options_sheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>
#include <limits>
#include <optional>

#include "language_table.h"
#include "qt_text.h"

namespace pellago {

namespace {

// Bytes in a mebibyte (2^20); the buffer field shows MiB while the record holds bytes.
constexpr qint64 kMiB = 1048576;
constexpr qint64 kInt32Max = std::numeric_limits<int32_t>::max();
// The record keeps the buffer in bytes as a 32-bit number: 2047 MiB is the
// most it holds, and below 1 MiB it is thrown away on the next start.
constexpr qint64 kMaxBufferMiB = kInt32Max / kMiB;
// Highest port number a port field accepts.
constexpr qint64 kMaxPort = 65535;

// Digits only; a field may still be empty, which the check refuses.
QLineEdit* NumberField(QWidget* parent, const char* name) {
    // The validator admits up to ten digits, so the field can hold values past the 32-bit range;
    // ReadNumber rejects those by range.
    auto* field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    // The validator is parented to the field and is destroyed with it.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(u"[0-9]{0,10}"_qs), field));
    field->setMaximumWidth(120);
    return field;
}

// The field's number when it holds one within [min, max].
std::optional<qint64> ReadNumber(const QLineEdit* field, qint64 min, qint64 max) {
    bool ok = false;
    // Empty or blank text fails toLongLong, so an empty field is refused just like an out-of-range
    // one.
    qint64 value = field->text().trimmed().toLongLong(&ok);
    // For example, "70000" in a port field with max 65535 gives nullopt, and "0" passes only where
    // min is 0.
    if (!ok || value < min || value > max) return std::nullopt;
    return value;
}

QString Number(qint64 value) { return QString::number(value); }

// "host:port" entries separated by blanks or commas; empty is valid (the
// public routers).
bool NodeListValid(const QString& text) {
    // Entries are split on runs of whitespace, commas or semicolons, and empty pieces are dropped,
    // so "a:1, b:2" gives two entries.
    static const QRegularExpression separators(u"[\\s,;]+"_qs);
    // An entry is either a bracketed address of hex digits, colons and dots, or a host without
    // spaces, colons or brackets, followed by a colon and one to five digits. "[::1]:6881"
    // matches; a bare "::1:6881" does not.
    static const QRegularExpression entry(u"^(\\[[0-9A-Fa-f:.]+\\]|[^\\s:\\[\\]]+):([0-9]{1,5})$"_qs);
    // Empty or all-separator text yields no entries and so passes.
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
        QRegularExpressionMatch match = entry.match(part);
        if (!match.hasMatch()) return false;
        int port = match.captured(2).toInt();
        // The pattern lets through 0 and values up to 99999; this range check refuses both, so
        // "host:0" and "host:70000" fail.
        if (port < 1 || port > kMaxPort) return false;
    }
    return true;
}

// A field followed by its unit.
QWidget* WithUnit(QWidget* field, const QString& unit, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field);
    layout->addWidget(new QLabel(unit, row));
    // The stretch keeps the field and its unit packed at the left of the row.
    layout->addStretch(1);
    return row;
}

// Looks up a label in the language table by its key.
QString Text(const LanguageTable& texts, const char16_t* key) { return texts.GetText(QString::fromUtf16(key)); }

}  // namespace

// --- General ---

CGeneralOptionPage::CGeneralOptionPage(const LanguageTable& texts, QWidget* parent)
    : COptionPage(parent),
      m_pAutoStart(new QCheckBox(Text(texts, u"ID_DLG_STARTUP"), this)),
      m_pMaxDownload(NumberField(this, "maxDownloadSpeed")),
      m_pMaxUpload(NumberField(this, "maxUploadSpeed")),
      m_pBufferSize(NumberField(this, "bufferSize")),
      m_pRetryTimes(NumberField(this, "retryTimes")),
      m_pRetryInterval(NumberField(this, "retryInterval")),
      m_pMaxActiveDownloads(NumberField(this, "maxActiveDownloads")),
      m_pMaxActiveSeeds(NumberField(this, "maxActiveSeeds")) {
    m_pAutoStart->setObjectName(u"autoStart"_qs);
    // One translated unit string serves both speed rows.
    const QString speedUnit = Text(texts, u"ID_DLG_KB_PER_SECOND");
    auto* form = new QFormLayout(this);
    form->addRow(m_pAutoStart);
    form->addRow(Text(texts, u"ID_DLG_MAX_DOWNLOAD_SPEED"), WithUnit(m_pMaxDownload, speedUnit, this));
    form->addRow(Text(texts, u"ID_DLG_MAX_UPLOAD_SPEED"), WithUnit(m_pMaxUpload, speedUnit, this));
    form->addRow(Text(texts, u"ID_DLG_BUFFER_SIZE"), WithUnit(m_pBufferSize, Text(texts, u"ID_DLG_MB"), this));
    form->addRow(Text(texts, u"ID_DLG_FAIL_RETRY_TIMES"), m_pRetryTimes);
    form->addRow(Text(texts, u"ID_DLG_FAIL_RETRY_INTERVAL"),
                 WithUnit(m_pRetryInterval, Text(texts, u"ID_DLG_SECONDS"), this));
    form->addRow(Text(texts, u"ID_DLG_MAX_ACTIVE_DOWNLOADS"), m_pMaxActiveDownloads);
    form->addRow(Text(texts, u"ID_DLG_MAX_ACTIVE_SEEDS"), m_pMaxActiveSeeds);
}

void CGeneralOptionPage::Load(const ApplicationOption& option) {
    m_pAutoStart->setChecked(option.m_bAutoStart);
    m_pMaxDownload->setText(Number(option.m_nMaxDownloadSpeed));
    m_pMaxUpload->setText(Number(option.m_nMaxUploadSpeed));
    // Bytes are shown as whole MiB, rounded down: 3.5 MiB in the record shows as 3.
    m_pBufferSize->setText(Number(option.m_nBufferSize / kMiB));
    m_pRetryTimes->setText(Number(option.m_nRetryTimes));
    m_pRetryInterval->setText(Number(option.m_nRetryInterval));
    // The queue fields are filled from GetQueueLimits, whereas Store writes the raw
    // m_nMaxActiveDownloads and m_nMaxActiveSeeds fields.
    const QueueLimits limits = option.GetQueueLimits();
    m_pMaxActiveDownloads->setText(Number(limits.m_nDownloads));
    m_pMaxActiveSeeds->setText(Number(limits.m_nSeeds));
}

QWidget* CGeneralOptionPage::FirstInvalid() const {
    // Fields are checked in form order, top to bottom, so the topmost bad field is the one
    // focused. Speeds, retry count and interval take 0 up to the 32-bit maximum, the buffer takes
    // 1 to 2047 MiB, and the queue limits take 1 to QueueLimits::kMost.
    if (!ReadNumber(m_pMaxDownload, 0, kInt32Max)) return m_pMaxDownload;
    if (!ReadNumber(m_pMaxUpload, 0, kInt32Max)) return m_pMaxUpload;
    if (!ReadNumber(m_pBufferSize, 1, kMaxBufferMiB)) return m_pBufferSize;
    if (!ReadNumber(m_pRetryTimes, 0, kInt32Max)) return m_pRetryTimes;
    if (!ReadNumber(m_pRetryInterval, 0, kInt32Max)) return m_pRetryInterval;
    if (!ReadNumber(m_pMaxActiveDownloads, 1, QueueLimits::kMost)) return m_pMaxActiveDownloads;
    if (!ReadNumber(m_pMaxActiveSeeds, 1, QueueLimits::kMost)) return m_pMaxActiveSeeds;
    return nullptr;
}

void CGeneralOptionPage::Store(ApplicationOption& option) const {
    option.m_bAutoStart = m_pAutoStart->isChecked();
    // Each * requires the field to have passed FirstInvalid with the same bounds, so the limits
    // here must stay in step with those checks.
    option.m_nMaxDownloadSpeed = static_cast<int32_t>(*ReadNumber(m_pMaxDownload, 0, kInt32Max));
    option.m_nMaxUploadSpeed = static_cast<int32_t>(*ReadNumber(m_pMaxUpload, 0, kInt32Max));
    // Converts MiB back to bytes; the maximum of 2047 MiB gives 2146435072, still within int32.
    option.m_nBufferSize = static_cast<int32_t>(*ReadNumber(m_pBufferSize, 1, kMaxBufferMiB) * kMiB);
    option.m_nRetryTimes = static_cast<int32_t>(*ReadNumber(m_pRetryTimes, 0, kInt32Max));
    option.m_nRetryInterval = static_cast<int32_t>(*ReadNumber(m_pRetryInterval, 0, kInt32Max));
    option.m_nMaxActiveDownloads = static_cast<int32_t>(*ReadNumber(m_pMaxActiveDownloads, 1, QueueLimits::kMost));
    option.m_nMaxActiveSeeds = static_cast<int32_t>(*ReadNumber(m_pMaxActiveSeeds, 1, QueueLimits::kMost));
}

// --- Network ---

CNetworkOptionPage::CNetworkOptionPage(const LanguageTable& texts, QWidget* parent)
    : COptionPage(parent),
      m_pProxyType(new QComboBox(this)),
      m_pProxyServer(new QLineEdit(this)),
      m_pProxyPort(NumberField(this, "proxyPort")),
      m_pProxyUser(new QLineEdit(this)),
      m_pProxyPassword(new QLineEdit(this)) {
    m_pProxyType->setObjectName(u"proxyType"_qs);
    m_pProxyServer->setObjectName(u"proxyServer"_qs);
    m_pProxyUser->setObjectName(u"proxyUser"_qs);
    m_pProxyPassword->setObjectName(u"proxyPassword"_qs);
    m_pProxyPassword->setEchoMode(QLineEdit::Password);
    // Positions 0 to 4 are the stored proxy types; the protocol names read
    // the same in every language.
    m_pProxyType->addItems({Text(texts, u"ID_DLG_NO_PROXY"), u"SOCKS4"_qs, u"SOCKS5"_qs, u"HTTP"_qs, u"HTTPS"_qs});
    auto* form = new QFormLayout(this);
    form->addRow(Text(texts, u"ID_DLG_PROXY_TYPE"), m_pProxyType);
    form->addRow(Text(texts, u"ID_DLG_PROXY_SERVER"), m_pProxyServer);
    form->addRow(Text(texts, u"ID_DLG_PROXY_PORT"), m_pProxyPort);
    form->addRow(Text(texts, u"ID_DLG_USER_NAME"), m_pProxyUser);
    form->addRow(Text(texts, u"ID_DLG_PASSWORD"), m_pProxyPassword);
}

void CNetworkOptionPage::Load(const ApplicationOption& option) {
    int type = option.m_nProxyType;
    // A stored type outside the combo's items falls back to item 0, no proxy.
    m_pProxyType->setCurrentIndex(type >= 0 && type < m_pProxyType->count() ? type : 0);
    m_pProxyServer->setText(ToQString(option.m_strProxyServer));
    m_pProxyPort->setText(Number(option.m_nProxyPort));
    m_pProxyUser->setText(ToQString(option.m_strProxyUser));
    m_pProxyPassword->setText(ToQString(option.m_strProxyPassword));
}

QWidget* CNetworkOptionPage::FirstInvalid() const {
    // Only the port is checked, and 0 passes here, unlike the BitTorrent ports; the server, user
    // and password fields accept anything.
    return ReadNumber(m_pProxyPort, 0, kMaxPort) ? nullptr : m_pProxyPort;
}

void CNetworkOptionPage::Store(ApplicationOption& option) const {
    // The item index is stored as the proxy type, so the item order must match the type numbering.
    option.m_nProxyType = m_pProxyType->currentIndex();
    // Only the server is trimmed; the user name and password are kept exactly as typed.
    option.m_strProxyServer = ToU16String(m_pProxyServer->text().trimmed());
    option.m_nProxyPort = static_cast<uint16_t>(*ReadNumber(m_pProxyPort, 0, kMaxPort));
    option.m_strProxyUser = ToU16String(m_pProxyUser->text());
    option.m_strProxyPassword = ToU16String(m_pProxyPassword->text());
}

// --- BitTorrent ---

CBittorrentOptionPage::CBittorrentOptionPage(const LanguageTable& texts, QWidget* parent)
    : COptionPage(parent),
      m_pListenPort(NumberField(this, "listenPort")),
      m_pEnableDht(new QCheckBox(Text(texts, u"ID_DLG_ENABLE_DHT"), this)),
      m_pDhtPort(NumberField(this, "dhtPort")),
      m_pDhtNodes(new QLineEdit(this)),
      m_pMagnetHandler(new QCheckBox(Text(texts, u"ID_DLG_MAGNET_HANDLER"), this)) {
    m_pEnableDht->setObjectName(u"enableDht"_qs);
    m_pDhtNodes->setObjectName(u"dhtNodes"_qs);
    m_pDhtNodes->setPlaceholderText(u"router.example.org:6881"_qs);
    m_pMagnetHandler->setObjectName(u"magnetHandler"_qs);
    // Hidden here; this page neither loads nor stores its state.
    m_pMagnetHandler->setVisible(false);
    auto* form = new QFormLayout(this);
    form->addRow(Text(texts, u"ID_DLG_LISTEN_PORT"), m_pListenPort);
    form->addRow(m_pEnableDht);
    form->addRow(Text(texts, u"ID_DLG_DHT_PORT"), m_pDhtPort);
    form->addRow(Text(texts, u"ID_DLG_DHT_NODES"), m_pDhtNodes);
    form->addRow(m_pMagnetHandler);
    // Unchecking DHT greys out its port and node list; their values stay and are still stored.
    connect(m_pEnableDht, &QCheckBox::toggled, this, [this](bool on) {
        m_pDhtPort->setEnabled(on);
        m_pDhtNodes->setEnabled(on);
    });
}

void CBittorrentOptionPage::Load(const ApplicationOption& option) {
    m_pListenPort->setText(Number(option.m_nListenPort));
    m_pEnableDht->setChecked(option.m_bEnableDht);
    m_pDhtPort->setText(Number(option.m_nDhtPort));
    m_pDhtNodes->setText(QString::fromStdString(option.m_strDhtNodes));
    // The enabled state is also set directly, because setChecked emits toggled only when the check
    // state changes, and the box may already hold the loaded value.
    m_pDhtPort->setEnabled(option.m_bEnableDht);
    m_pDhtNodes->setEnabled(option.m_bEnableDht);
}

QWidget* CBittorrentOptionPage::FirstInvalid() const {
    if (!ReadNumber(m_pListenPort, 1, kMaxPort)) return m_pListenPort;
    // The DHT port and node list are checked whether or not DHT is enabled.
    if (!ReadNumber(m_pDhtPort, 1, kMaxPort)) return m_pDhtPort;
    if (!NodeListValid(m_pDhtNodes->text())) return m_pDhtNodes;
    return nullptr;
}

void CBittorrentOptionPage::Store(ApplicationOption& option) const {
    option.m_nListenPort = static_cast<uint16_t>(*ReadNumber(m_pListenPort, 1, kMaxPort));
    option.m_bEnableDht = m_pEnableDht->isChecked();
    option.m_nDhtPort = static_cast<uint16_t>(*ReadNumber(m_pDhtPort, 1, kMaxPort));
    // simplified() trims the text and collapses each whitespace run to one space: "a:1\n  b:2 " is
    // stored as "a:1 b:2".
    option.m_strDhtNodes = m_pDhtNodes->text().simplified().toStdString();
}

// --- Monitoring ---

CMonitorOptionPage::CMonitorOptionPage(const LanguageTable& texts, QWidget* parent)
    : COptionPage(parent), m_pFileTypes(new QPlainTextEdit(this)) {
    m_pFileTypes->setObjectName(u"monitorFileTypes"_qs);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(Text(texts, u"ID_DLG_IE_MONITORING_FILE_TYPE"), this);
    label->setWordWrap(true);
    layout->addWidget(label);
    layout->addWidget(m_pFileTypes, 1);
}

void CMonitorOptionPage::Load(const ApplicationOption& option) {
    // The file-type list is free text and is never refused.
    m_pFileTypes->setPlainText(ToQString(option.m_strMonitorFileTypes));
}

void CMonitorOptionPage::Store(ApplicationOption& option) const {
    option.m_strMonitorFileTypes = ToU16String(m_pFileTypes->toPlainText());
}

// --- The sheet ---

COptionsSheet::COptionsSheet(const LanguageTable& texts, const ApplicationOption& option, QWidget* parent)
    : QDialog(parent),
      m_pTabs(new QTabWidget(this)),
      m_pGeneral(new CGeneralOptionPage(texts, this)),
      m_pNetwork(new CNetworkOptionPage(texts, this)),
      m_pBittorrent(new CBittorrentOptionPage(texts, this)),
      m_pMonitor(new CMonitorOptionPage(texts, this)),
      m_vecPages{m_pGeneral, m_pNetwork, m_pBittorrent, m_pMonitor},
      m_pButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    setObjectName(u"optionsSheet"_qs);
    setWindowTitle(Text(texts, u"ID_DLG_OPTION"));
    // Works on a copy: a stored buffer below kMinimumBufferSize is shown as kDefaultBufferSize,
    // and the caller's record is untouched until StoreInto.
    ApplicationOption copy = option;
    if (copy.m_nBufferSize < ApplicationOption::kMinimumBufferSize)
        copy.m_nBufferSize = ApplicationOption::kDefaultBufferSize;
    // Pages are filled before the tabs are added, since adding the first tab emits currentChanged
    // and so validates page 0 against its loaded values.
    for (COptionPage* page : m_vecPages) page->Load(copy);
    m_pTabs->addTab(m_pGeneral, Text(texts, u"ID_DLG_GENERAL"));
    m_pTabs->addTab(m_pNetwork, Text(texts, u"ID_DLG_NETWORK"));
    m_pTabs->addTab(m_pBittorrent, Text(texts, u"ID_DLG_BITTORRENT"));
    m_pTabs->addTab(m_pMonitor, Text(texts, u"ID_DLG_MONITORING"));
    m_pButtons->button(QDialogButtonBox::Ok)->setText(Text(texts, u"ID_DLG_OK"));
    m_pButtons->button(QDialogButtonBox::Cancel)->setText(Text(texts, u"ID_DLG_CANCEL"));
    connect(m_pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Every tab switch goes through OnPageChanged, which validates the page being left.
    connect(m_pTabs, &QTabWidget::currentChanged, this, &COptionsSheet::OnPageChanged);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pTabs, 1);
    layout->addWidget(m_pButtons);
    resize(520, 360);
}

bool COptionsSheet::ValidatePage(int index) {
    // index must be 0 to 3: the positions in m_vecPages and in the tabs, which are added in the
    // same order.
    QWidget* refused = m_vecPages[static_cast<size_t>(index)]->FirstInvalid();
    if (refused == nullptr) return true;
    QApplication::beep();
    // setCurrentIndex emits currentChanged; m_bReverting makes OnPageChanged ignore that echo,
    // which would otherwise validate the same page again.
    m_bReverting = true;
    m_pTabs->setCurrentIndex(index);
    m_bReverting = false;
    // Kept in step with the tab now shown, which matters when accept() sends the user to another
    // page.
    m_nCurrentPage = index;
    refused->setFocus();
    // Selecting the whole text lets the next keystroke replace the bad value; other widgets only
    // take focus.
    if (auto* edit = qobject_cast<QLineEdit*>(refused)) edit->selectAll();
    return false;
}

void COptionsSheet::OnPageChanged(int index) {
    // The tab has already switched when this runs. For example, on General with an empty buffer
    // field, clicking Network calls this with 1: page 0 fails, the tab goes back to 0 and
    // m_nCurrentPage stays 0.
    if (m_bReverting) return;
    if (!ValidatePage(m_nCurrentPage)) return;
    m_nCurrentPage = index;
}

void COptionsSheet::accept() {
    // The visible page is checked first, so its own error shows without a jump. Then every page is
    // checked in order, and the first refusal moves to that page and keeps the dialog open.
    if (!ValidatePage(m_nCurrentPage)) return;
    for (int i = 0; i < static_cast<int>(m_vecPages.size()); ++i)
        if (!ValidatePage(i)) return;
    QDialog::accept();
}

void COptionsSheet::StoreInto(ApplicationOption& option) const {
    // Each page writes only its own fields; fields of the record that no page covers keep the
    // caller's values.
    for (const COptionPage* page : m_vecPages) page->Store(option);
}

}  // namespace pellago
