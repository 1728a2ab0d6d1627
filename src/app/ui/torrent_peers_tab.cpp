/*
 * Shows a torrent's peers, parsed from a JSON report, as a table whose rows are reused between
 * refreshes. Refresh parses the text, trims or grows the rows to the peer count, and fills each
 * row through FillRow, which writes a cell only when its text changed. ClientText turns the client
 * field into displayable text by trying base64 first and then replacing control and format
 * characters.
 */
#include "torrent_peers_tab.h"

#include <QHeaderView>
#include <functional>
#include <nlohmann/json.hpp>

#include "qt_text.h"
#include "task_formats.h"

namespace pellago {

namespace {

using Json = nlohmann::json;

void SetCell(QTreeWidgetItem* row, int column, const QString& text) {
    // An unchanged cell is left alone: nothing is repainted.
    if (row->text(column) != text) row->setText(column, text);
}

// A rate of zero shows as an empty cell; any other rate gets FormatSize's text followed by /S.
QString RateText(int64_t bytesPerSecond) {
    return bytesPerSecond == 0 ? QString() : FormatSize(bytesPerSecond) + u"/S"_qs;
}

// One peer's row; false at the first value of the wrong type.
bool FillRow(QTreeWidgetItem* row, const Json& peer) {
    // An entry that is not an object fails the whole row.
    if (!peer.is_object()) return false;
    // A missing key leaves the cell as it was and counts as success. Column -1 only checks the
    // value's type.
    auto string = [&](const char* key, int column, bool client) {
        auto it = peer.find(key);
        if (it == peer.end()) return true;
        if (!it->is_string()) return false;
        const std::string& text = it->get_ref<const std::string&>();
        if (column >= 0) SetCell(row, column, client ? ClientText(text) : QString::fromStdString(text));
        return true;
    };
    auto number = [&](const char* key, const std::function<QString(double)>& format, int column) {
        auto it = peer.find(key);
        if (it == peer.end()) return true;
        if (!it->is_number()) return false;
        // Numbers are read as double, whatever their JSON type.
        SetCell(row, column, format(it->get<double>()));
        return true;
    };
    auto size = [](double value) { return FormatSize(static_cast<int64_t>(value)); };
    auto rate = [](double value) { return RateText(static_cast<int64_t>(value)); };
    // The && chain stops at the first failure, so later cells keep their previous text. progress
    // is a fraction, so 0.25 shows as 25.00%, and info is only type-checked.
    return string("address", BitTorrentTaskPeerTab::kAddress, false) &&
           string("client", BitTorrentTaskPeerTab::kClient, true) &&
           number("progress", [](double value) { return QString::asprintf("%.2f%%", value * 100.0); },
                  BitTorrentTaskPeerTab::kCompleted) &&
           number("dspeed", rate, BitTorrentTaskPeerTab::kDownloadSpeed) &&
           number("uspeed", rate, BitTorrentTaskPeerTab::kUploadSpeed) &&
           number("downloaded", size, BitTorrentTaskPeerTab::kDownloaded) &&
           number("uploaded", size, BitTorrentTaskPeerTab::kUploaded) && string("info", -1, false);
}

}  // namespace

QString ClientText(const std::string& encoded) {
    QByteArray bytes = QByteArray::fromStdString(encoded);
    // AbortOnBase64DecodingErrors makes invalid base64 fail instead of giving partial bytes. The
    // raw bytes are then read as UTF-8 instead.
    QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(bytes, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    QString text = QString::fromUtf8(decoded ? *decoded : bytes);
    // Peer ids are any bytes: nothing that moves the text around.
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) c = u'?';
    return text;
}

BitTorrentTaskPeerTab::BitTorrentTaskPeerTab(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(kColumns);
    setHeaderLabels({u"Address"_qs, u"Client"_qs, u"Completed"_qs, u"Download Speed"_qs, u"Upload Speed"_qs,
                     u"Downloaded Bytes"_qs, u"Uploaded Bytes"_qs});
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    header()->setStretchLastSection(false);
    // Every column as wide as its heading and its widest cell, in whatever
    // font and language: fixed widths cut the longer headings.
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

int BitTorrentTaskPeerTab::Refresh(const std::string& text) {
    // An empty text returns -1 and leaves the rows as they are.
    if (text.empty()) return -1;
    // With exceptions off, bad input gives a discarded value instead of a throw, so it also
    // returns -1 without touching the rows.
    Json report = Json::parse(text, nullptr, false);
    if (report.is_discarded()) return -1;
    std::vector<const Json*> peers;
    // Arrays and objects both list their values as peers, with an object's keys dropped. Any other
    // JSON gives no peers and clears the table.
    if (report.is_array() || report.is_object())
        for (const Json& peer : report) peers.push_back(&peer);
    int count = static_cast<int>(peers.size());
    if (count == 0) {
        Clear();
        return 0;
    }
    while (topLevelItemCount() > count) delete takeTopLevelItem(topLevelItemCount() - 1);
    // Surplus rows were deleted from the end above. The missing ones are created here with the
    // numeric columns right-aligned and added in one batch, so the existing rows keep their items.
    QList<QTreeWidgetItem*> added;
    for (int row = topLevelItemCount(); row < count; ++row) {
        auto* item = new QTreeWidgetItem;
        for (int column = kCompleted; column < kColumns; ++column)
            item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        added.push_back(item);
    }
    addTopLevelItems(added);
    for (int row = 0; row < count; ++row)
        if (!FillRow(topLevelItem(row), *peers[static_cast<size_t>(row)])) break;
    return count;
}

void BitTorrentTaskPeerTab::Clear() { clear(); }

}  // namespace pellago
