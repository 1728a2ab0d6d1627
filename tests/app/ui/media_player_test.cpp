// The player window playing a torrent while it downloads, along the desktop
// program's own road: the real engine and its loopback server behind the
// task list's streaming manager, the play command of the main window and
// QMediaPlayer reading the stream URL. The media is made by ffmpeg and
// seeded by python3-libtorrent held to a little above its bit rate, so the
// player starts long before the download ends.
//   PELLAGO_PLAYER_SHOT=FILE.png saves the window while it plays; run under
//   Xvfb with QT_QPA_PLATFORM=xcb to see the picture (docs/media-player.png:
//   xvfb-run -a -s "-screen 0 1280x860x24" env QT_QPA_PLATFORM=xcb
//   PELLAGO_PLAYER_SHOT=docs/media-player.png build-asan/tests/qtest_media_player_test).
#include <QMediaPlayer>
#include <QScreen>
#include <QVideoWidget>
#include <filesystem>
#include <memory>

#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"
#include "support/test_media.h"
#include "ui/media_player_dlg.h"
#include "ui_test_support.h"
#include "model/bittorrent_task.h"
#include "model/task_streaming_manager.h"

namespace pellago {
namespace {

constexpr int kSeconds = 40;
constexpr int kWaitMs = 600000;  // generous: sanitizers and a shared machine

class MediaPlayerTest : public QObject {
    Q_OBJECT
private slots:
    void PlaysSeeksAndEndsWhileTheTorrentDownloads();
};

void MediaPlayerTest::PlaysSeeksAndEndsWhileTheTorrentDownloads() {
    using namespace pellago::test;
    if (!HaveProgram("ffmpeg") || !HaveLibtorrent() || !HaveProgram("opentracker"))
        QSKIP("ffmpeg, python3-libtorrent or opentracker missing");
    TempDir work;
    std::filesystem::create_directories(work.File("media"));
    const std::string clip = work.File("media/clip.mp4");
    QVERIFY(MakeTestMedia(clip, kSeconds));
    const int64_t size = FileSize(clip);
    const std::string torrent = work.File("clip.torrent");
    std::string hash = MakeTorrentWithLibtorrent(work.File("media"), work.File("probe.torrent"), 65536);
    OpenTracker tracker({hash});
    if (!tracker.Ok()) QSKIP("opentracker did not start");
    MakeTorrentWithLibtorrent(work.File("media"), torrent, 65536, {"--tracker", tracker.HttpUrl()});
    std::filesystem::create_directories(work.File("seed"));
    std::filesystem::copy(work.File("media"), work.File("seed/media"), std::filesystem::copy_options::recursive);
    LibtorrentPeer seeder(LibtorrentPeer::kSeed, torrent, work.File("seed"), {}, size / kSeconds * 13 / 10);
    QVERIFY2(seeder.WaitReady(), seeder.Log().c_str());

    // The desktop program as main() builds it, over the real engine.
    testing::TempFolder temp;
    AppFolders folders{temp.Path() / "bin" / "pellago", temp.Path() / "config", temp.Path() / "dl"};
    testing::CopyLanguageFiles(folders.LanguageFolder());
    folders.CreateFolders();
    ApplicationOption option{PathToUtf16(temp.Path() / "dl")};
    LanguageTable texts;
    DesktopServices services(DefaultEngine());
    TasksManager tasks(folders, DefaultEngine(), &services);
    CMainFrame frame(MainFrameContext{tasks, option, folders, texts, DefaultEngine(), nullptr, &services.Streams()});
    frame.Create(true);
    QVERIFY(services.Streams().Port() != 0);

    BTTaskCreateParameter p;
    p.m_strSource = PathToUtf16(torrent);
    p.m_strSaveFolder = PathToUtf16(temp.Path() / "dl");
    p.m_strName = u"media";
    p.m_setSelectedFiles = {0};
    p.m_deqFileSizes = {size};
    CBittorrentTask* task = tasks.AddBittorrentTask(p, nullptr);
    QVERIFY(task != nullptr);
    task->OnTimer();  // registered with the streaming manager, as the timer does
    frame.RefreshTaskList();
    CTasksView& view = frame.TasksView();
    view.selectionModel()->select(view.Model().index(view.Model().RowOf(task), 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QVERIFY(frame.CanPlaySelected());
    QVERIFY(frame.Action("play")->isEnabled());

    // Played while stopped: the task starts, and the window opens at once.
    CMediaPlayerDlg* player = frame.PlayFile(task, 0, u"media/clip.mp4"_qs);
    QVERIFY(player != nullptr);
    QVERIFY(task->IsRunning());
    QCOMPARE(player->windowTitle(), u"media/clip.mp4"_qs);
    // One player at a time.
    QVERIFY(!frame.CanPlaySelected());
    QVERIFY(frame.PlayFile(task, 0, u"media/clip.mp4"_qs) == nullptr);

    QMediaPlayer* media = player->Player();
    QString error;
    connect(media, &QMediaPlayer::errorOccurred, this, [&](QMediaPlayer::Error, const QString& text) { error = text; });
    bool ended = false;
    connect(media, &QMediaPlayer::mediaStatusChanged, this,
            [&](QMediaPlayer::MediaStatus status) { ended = ended || status == QMediaPlayer::EndOfMedia; });

    QTRY_VERIFY_WITH_TIMEOUT(media->position() > 0 || !error.isEmpty(), kWaitMs);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(media->playbackState(), QMediaPlayer::PlayingState);
    QCOMPARE(media->duration() / 1000, kSeconds);
    qInfo("first frame with %lld of %lld bytes downloaded", static_cast<long long>(task->GetDownloadedBytes()),
          static_cast<long long>(size));

    // A seek to the middle jumps into bytes that are not there yet.
    media->setPosition(media->duration() / 2);
    QTRY_VERIFY_WITH_TIMEOUT(media->position() > media->duration() / 2 + 500 || !error.isEmpty(), kWaitMs);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    if (QString shot = qEnvironmentVariable("PELLAGO_PLAYER_SHOT"); !shot.isEmpty()) {
        QTest::qWait(1500);
        QPixmap picture = player->screen()->grabWindow(player->winId());
        QVERIFY(picture.save(shot, "PNG"));
    }

    // Full screen instead of a maximised window, and back.
    player->setWindowState(Qt::WindowMaximized);
    QTRY_VERIFY(player->IsFullScreen());
    QVERIFY(!(player->windowState() & Qt::WindowMaximized));
    QTest::keyClick(player, Qt::Key_Escape);  // leaves full screen, keeps the window
    QTRY_VERIFY(!player->IsFullScreen());
    QVERIFY(player->isVisible());

    // To the end, with every byte served while the download went on.
    QTRY_VERIFY_WITH_TIMEOUT(ended || !error.isEmpty(), kWaitMs);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(media->position() >= media->duration() - 1000);

    // Closing the window destroys it; play is offered again.
    player->close();
    QTRY_VERIFY(frame.Player() == nullptr);
    QVERIFY(frame.CanPlaySelected());
    frame.Shutdown();
}

}  // namespace
}  // namespace pellago

int main(int argc, char** argv) {
    pellago::ChooseMediaBackend();
    QApplication app(argc, argv);
    pellago::MediaPlayerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "media_player_test.moc"
