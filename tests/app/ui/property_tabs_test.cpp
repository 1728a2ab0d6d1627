// The property tabs below the task list: the piece map as painted, the
// files tab's check boxes changing a torrent's choice while it is the one
// selected task, the task's own speed limits in the general tab, and the
// peers tab read from the engine's report.
#include <QImage>

#include "ui/piece_map_view.h"
#include "ui/task_property_view.h"
#include "ui/torrent_file_list.h"
#include "ui_test_support.h"

using namespace pellago;
using namespace pellago::testing;

namespace {

// A torrent of two files with a padding file between them, added to the
// list (index 1 is the padding file) and selected.
CBittorrentTask* AddTorrent(UiFixture& f, const std::u16string& name) {
    const std::filesystem::path file = f.m_temp.Path() / (std::string(name.begin(), name.end()) + ".torrent");
    WriteWholeFile(file, "d4:infod4:name1:xee", FileAccess::kShared);
    f.m_engine.m_mapTorrents[PathToUtf16(file)] =
        FakeEngine::Torrent{name, {{u"a.bin", 100}, {u".pad/_____padding_file_0", 50}, {u"b.bin", 200}}};
    BTTaskCreateParameter parameter;
    parameter.m_strSource = PathToUtf16(file);
    parameter.m_strSaveFolder = PathToUtf16(f.m_temp.Path() / "dl");
    parameter.m_strName = name;
    parameter.m_setSelectedFiles = {0, 2};
    parameter.m_deqFileSizes = {100, 50, 200};
    return f.m_tasks.AddBittorrentTask(parameter, nullptr);
}

QStringList Column(QTreeWidget& list, int column) {
    QStringList texts;
    for (int row = 0; row < list.topLevelItemCount(); ++row) texts << list.topLevelItem(row)->text(column);
    return texts;
}

}  // namespace

class PropertyTabsTest : public QObject {
    Q_OBJECT
private slots:
    void PieceMapPaintsPiecesZeroAndEight() {
        PieceMapView view;
        view.resize(300, 120);
        view.show();
        // 9 pieces; the first byte 0x80 and the second 0x80: pieces 0 and 8.
        QVERIFY(view.SetMap(9 * 16384 - 10, 16384, QByteArray("\x80\x80", 2)));
        QCOMPARE(view.PieceCount(), 9);
        QVERIFY(!view.SetMap(9 * 16384 - 10, 16384, QByteArray("\x80\x80", 2)));  // the same map: no repaint
        QImage image = view.widget()->grab().toImage();
        for (int piece = 0; piece < 9; ++piece) {
            bool set = piece == 0 || piece == 8;
            QCOMPARE(view.IsPieceSet(piece), set);
            // Inside the square, past its 1-pixel outline; then the outline.
            QCOMPARE(image.pixelColor(piece * 8 + 3, 3), set ? QColor(0, 0, 255) : QColor(Qt::white));
            QCOMPARE(image.pixelColor(piece * 8, 0), QColor(192, 192, 192));
        }
        QVERIFY(!view.IsPieceSet(9));
        view.Clear();
        QCOMPARE(view.PieceCount(), 0);
    }

    void FilesTabHidesPaddingAndChangesTheChoiceLive() {
        UiFixture f;
        f.m_frame.Create(true);
        CBittorrentTask* task = AddTorrent(f, u"movie");
        CUrlTask* other = f.AddRunning(u"x.iso");
        f.Select({task});
        CTaskPropertyTabView& view = f.m_frame.PropertyView();
        QCOMPARE(view.count(), 3);
        QCOMPARE(view.tabText(1), u"Files"_qs);
        QCOMPARE(view.tabText(2), u"Peer"_qs);
        TorrentFileList& list = view.FilesTab().Files();
        QCOMPARE(Column(list, 0), (QStringList{u"a.bin"_qs, u"b.bin"_qs}));
        QCOMPARE(list.CheckedIndexes(), (std::set<int>{0, 2}));

        // A person unchecks a.bin: the task downloads b.bin alone, and the list is saved.
        list.topLevelItem(0)->setCheckState(0, Qt::Unchecked);
        QCOMPARE(task->m_createParameter.m_setSelectedFiles, (std::set<int>{2}));
        f.m_tasks.FileWriter().Flush();
        QVERIFY(std::filesystem::exists(f.m_folders.TaskFile()));
        // Select All: every real file, never the padding file.
        view.FilesTab().SetAllChecked(true);
        QCOMPARE(task->m_createParameter.m_setSelectedFiles, (std::set<int>{0, 2}));
        // Nothing at all is no choice: the task keeps its files, and the
        // next refresh shows them again.
        view.FilesTab().SetAllChecked(false);
        QCOMPARE(task->m_createParameter.m_setSelectedFiles, (std::set<int>{0, 2}));
        f.m_frame.OnTimer();
        QCOMPARE(list.CheckedIndexes(), (std::set<int>{0, 2}));

        // Progress from the task's per-file bytes, refreshed in place.
        task->m_downloadInfo.m_deqFileDownloaded = {50, 50, 200};
        view.Refresh();
        QCOMPARE(Column(list, 2), (QStringList{u"50.00%"_qs, u"100.00%"_qs}));

        // With a second task selected the boxes change nothing.
        f.Select({task, other});
        f.m_frame.PropertyView().ShowTask(task);
        list.topLevelItem(1)->setCheckState(0, Qt::Unchecked);
        QCOMPARE(task->m_createParameter.m_setSelectedFiles, (std::set<int>{0, 2}));

        // A URL task has the general tab only.
        f.Select({other});
        QCOMPARE(view.count(), 1);
    }

    // A person edits the limits of the selected task: the task keeps them
    // (and the list is saved), its running engine task gets them in bytes
    // per second; another task shows its own, a stopped one takes them for
    // its next start.
    void SpeedLimitsReachTheRunningEngineTask() {
        UiFixture f;
        f.m_frame.Create(true);
        CUrlTask* url = f.AddRunning(u"x.iso");
        CBittorrentTask* torrent = AddTorrent(f, u"movie");
        torrent->m_createParameter.m_limits = {0, 25};
        torrent->Start(0);
        QVERIFY(torrent->m_hEngineTask != nullptr);
        CUrlTask* stopped = f.AddStopped(u"y.iso");
        TaskGeneralInfoTab& general = f.m_frame.PropertyView().GeneralTab();

        f.Select({url});
        QCOMPARE(general.DownloadLimit().value(), 0);
        QCOMPARE(general.DownloadLimit().text(), u"Unlimited"_qs);
        QVERIFY(general.DownloadLimit().isEnabled());
        general.DownloadLimit().setValue(300);
        general.UploadLimit().setValue(20);
        emit general.UploadLimit().editingFinished();
        QCOMPARE(url->m_createParameter.m_limits, (TaskSpeedLimits{300, 20}));
        QCOMPARE(f.EngineTaskOf(url).m_nDownloadLimit, 300 * 1024);
        QCOMPARE(f.EngineTaskOf(url).m_nUploadLimit, 20 * 1024);
        f.m_tasks.FileWriter().Flush();
        QVERIFY(std::filesystem::exists(f.m_folders.TaskFile()));

        f.Select({torrent});
        QCOMPARE(general.DownloadLimit().value(), 0);
        QCOMPARE(general.UploadLimit().value(), 25);
        general.DownloadLimit().setValue(1000);
        emit general.DownloadLimit().editingFinished();
        QCOMPARE(f.EngineTaskOf(torrent).m_nDownloadLimit, 1000 * 1024);
        QCOMPARE(f.EngineTaskOf(torrent).m_nUploadLimit, 25 * 1024);
        QCOMPARE(url->m_createParameter.m_limits, (TaskSpeedLimits{300, 20}));

        f.Select({stopped});
        general.DownloadLimit().setValue(8);
        emit general.DownloadLimit().editingFinished();
        QVERIFY(stopped->m_hEngineTask == nullptr);
        stopped->Start(0);
        QCOMPARE(f.EngineTaskOf(stopped).m_nDownloadLimit, 8 * 1024);

        // Back on the first task, its own figures; none shown for no task.
        f.Select({url});
        QCOMPARE(general.DownloadLimit().value(), 300);
        f.Select({url, torrent});
        QVERIFY(!general.DownloadLimit().isEnabled());
    }

    void PeersTabFollowsTheReport() {
        UiFixture f;
        f.m_frame.Create(true);
        CBittorrentTask* task = AddTorrent(f, u"movie");
        task->Start(0);  // answers whether it is complete, which it is not
        QVERIFY(task->m_hEngineTask != nullptr);
        f.Select({task});
        CTaskPropertyTabView& view = f.m_frame.PropertyView();
        BitTorrentTaskPeerTab& peers = view.PeersTab();
        QCOMPARE(peers.headerItem()->text(0), u"Address"_qs);
        // Every heading fits its column, whatever the font.
        const QFontMetrics metrics(peers.header()->font());
        for (int column = 0; column < BitTorrentTaskPeerTab::kColumns; ++column) {
            const QString heading = peers.headerItem()->text(column);
            QVERIFY2(peers.header()->sectionSize(column) >= metrics.horizontalAdvance(heading), qPrintable(heading));
        }
        QCOMPARE(peers.selectionBehavior(), QAbstractItemView::SelectRows);

        FakeEngine::Task& engine = f.EngineTaskOf(task);
        const std::string two =
            R"([{"id":1,"address":"127.0.0.1:6881","state":"","client":"VVQzNTUw","progress":0.25,"dspeed":0,)"
            R"("uspeed":2048,"downloaded":1048576,"uploaded":0,"info":"0,3"},)"
            R"({"id":4,"address":"http://seed/x","state":"","client":"","progress":1,"dspeed":1536,"uspeed":0,)"
            R"("downloaded":10,"uploaded":0,"info":"0,1"}])";
        engine.m_strPeersJson = two;
        f.m_frame.OnTimer();
        QCOMPARE(view.tabText(2), u"Peer(2)"_qs);
        QCOMPARE(Column(peers, BitTorrentTaskPeerTab::kAddress), (QStringList{u"127.0.0.1:6881"_qs, u"http://seed/x"_qs}));
        QCOMPARE(Column(peers, BitTorrentTaskPeerTab::kClient), (QStringList{u"UT3550"_qs, QString()}));
        QCOMPARE(Column(peers, BitTorrentTaskPeerTab::kCompleted), (QStringList{u"25.00%"_qs, u"100.00%"_qs}));
        QCOMPARE(Column(peers, BitTorrentTaskPeerTab::kDownloadSpeed), (QStringList{QString(), u"1.50 K/S"_qs}));
        QCOMPARE(Column(peers, BitTorrentTaskPeerTab::kUploadSpeed), (QStringList{u"2.00 K/S"_qs, QString()}));
        QCOMPARE(Column(peers, BitTorrentTaskPeerTab::kDownloaded), (QStringList{u"1.00 M"_qs, u"10 B"_qs}));
        // So does the content.
        const QString address = u"http://a-web-seed-with-a-long-name.example/path/to/the/file"_qs;
        engine.m_strPeersJson = "[{\"address\":\"" + address.toStdString() + "\"}]";
        view.Refresh();
        QVERIFY(peers.header()->sectionSize(BitTorrentTaskPeerTab::kAddress) >=
                peers.fontMetrics().horizontalAdvance(address));
        engine.m_strPeersJson = two;
        view.Refresh();

        // Text that is not JSON, and no text: the tab stays as it was.
        for (const char* bad : {"[{\"address\":", "", "not json"}) {
            engine.m_strPeersJson = bad;
            view.Refresh();
            QCOMPARE(view.tabText(2), u"Peer(2)"_qs);
            QCOMPARE(peers.topLevelItemCount(), 2);
            QCOMPARE(peers.topLevelItem(0)->text(BitTorrentTaskPeerTab::kClient), u"UT3550"_qs);
        }
        // A value of the wrong type ends the reading where it stands.
        engine.m_strPeersJson = R"([{"address":"10.0.0.1:1","client":"QUI=","dspeed":"fast","uspeed":5}])";
        view.Refresh();
        QCOMPARE(peers.topLevelItemCount(), 1);
        QCOMPARE(peers.topLevelItem(0)->text(BitTorrentTaskPeerTab::kAddress), u"10.0.0.1:1"_qs);
        QCOMPARE(peers.topLevelItem(0)->text(BitTorrentTaskPeerTab::kClient), u"AB"_qs);
        QCOMPARE(peers.topLevelItem(0)->text(BitTorrentTaskPeerTab::kUploadSpeed), u"2.00 K/S"_qs);
        // No peers.
        engine.m_strPeersJson = "[]";
        view.Refresh();
        QCOMPARE(view.tabText(2), u"Peer(0)"_qs);
        QCOMPARE(peers.topLevelItemCount(), 0);
    }
};

QTEST_MAIN(PropertyTabsTest)
#include "property_tabs_test.moc"
