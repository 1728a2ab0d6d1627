// Reports and the upgrade check of the main window against a real nginx
// that serves the configuration archive and logs every request: the
// configuration cases as a table, the completion reports' kinds and referer
// codes, and nothing at all sent while no report server is set.
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>

#include "report/config_data.h"
#include "report/report_text.h"
#include "report/statistic.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "ui/create_task_dialog.h"
#include "ui_test_support.h"

using namespace pellago;
using namespace pellago::testing;

namespace {

// Bound for waiting on the configuration fetch and for its request to appear in the access log.
constexpr int kConfigWaitMs = 120000;

// nginx answering reports with 204 and serving the configuration.
struct ReportServer {
    // Member order matters: the log path is built from m_www, and nginx is started with that path,
    // so m_www must be constructed first.
    pellago::test::TempDir m_www;
    std::string m_strLog = m_www.File("access.log");
    // Every request URI goes to the access log, and report.php answers 204 with no body, so report
    // sends finish without waiting on content.
    pellago::test::NginxServer m_nginx{m_www.Path(), "access_log " + m_strLog +
                                                         " uri; location = /report.php { return 204; }"};
    // One entry per logged request, in the order nginx wrote them; empty lines are dropped, so an
    // empty log gives an empty list.
    QStringList Requests() const {
        return QString::fromStdString(pellago::test::ReadFile(m_strLog)).split(u'\n', Qt::SkipEmptyParts);
    }
};

// A main window over the scriptable engine whose reports go through a real
// report queue, to the server in the settings when there is one.
struct ReportFixture {
    TempFolder m_temp;
    FakeEngine m_engine;
    AppFolders m_folders{m_temp.Path() / "bin" / "pellago", m_temp.Path() / "config", m_temp.Path() / "dl"};
    ApplicationOption m_option{PathToUtf16(m_temp.Path() / "dl")};
    LanguageTable m_texts;
    Statistic m_reports;
    TasksManager m_tasks{m_folders, m_engine};
    CMainFrame m_frame{MainFrameContext{m_tasks, m_option, m_folders, m_texts, m_engine, &m_reports}};

    // The settings value is written before the report queue starts, so the queue sees the server
    // from its first report. With an empty string no server is set and nothing may be sent.
    explicit ReportFixture(const std::string& server) {
        CopyLanguageFiles(m_folders.LanguageFolder());
        m_folders.CreateFolders();
        if (!server.empty()) WriteSettingsValue(m_folders, kReportServerSetting, server);
        m_reports.Start();
    }
    // Only valid after the task was started, since it dereferences the engine's lookup of
    // m_hEngineTask.
    FakeEngine::Task& EngineTaskOf(CTask* task) { return *m_engine.Find(task->m_hEngineTask); }
    // Adds and starts a URL task, then marks its engine task completed under the given file name;
    // the frame notices the completion on its next timer tick.
    void FinishUrl(const std::u16string& url, const std::u16string& referer, const std::u16string& name) {
        UrlTaskCreateParameter parameter = UrlParameter(url);
        parameter.m_strReferer = referer;
        parameter.m_strSaveFolder = PathToUtf16(m_temp.Path() / "dl");
        CTask* task = m_tasks.AddUrlTask(parameter);
        task->Start(0);
        EngineTaskOf(task).m_strFileName = name;
        EngineTaskOf(task).m_nState = kTaskCompleted;
    }
};

// Matched by prefix so both "&Help" and "&Help(!)" are found; returns an empty string when no such
// menu exists.
QString HelpTitle(CMainFrame& frame) {
    for (QAction* menu : frame.menuBar()->actions())
        if (menu->text().startsWith(u"&Help"_qs)) return menu->text();
    return {};
}

}  // namespace

class ReportsTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test row. LC_ALL and LC_MESSAGES would override LANG, so they are cleared
    // to get the English menu texts the checks compare against.
    void init() {
        qputenv("LANG", "en_US.UTF-8");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
    }

    void UpgradeFollowsTheConfiguration_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("upgrade");
        const QString url = u"http://downloads.example/pellago-9.tar.gz"_qs;
        QTest::newRow("newer") << u"1.2.0.0"_qs << url << true;
        QTest::newRow("no url") << u"9.0.0.0"_qs << QString() << false;
        QTest::newRow("three numbers") << u"9.0.0"_qs << url << false;
        QTest::newRow("equal") << QString::fromLatin1(ProgramVersion()) << url << false;
        QTest::newRow("greater third number of an older version") << u"1.0.99.0"_qs << url << false;
        QTest::newRow("not a download link") << u"9.0.0.0"_qs << u"file:///etc/passwd"_qs << false;
    }
    void UpgradeFollowsTheConfiguration() {
        QFETCH(QString, current);
        QFETCH(QString, url);
        QFETCH(bool, upgrade);
        ReportServer server;
        if (!server.m_nginx.Ok()) QSKIP("nginx did not start");
        ConfigData config;
        config.m_mapKeyValue["version"]["current"] = current.toStdString();
        if (!url.isEmpty()) config.m_mapKeyValue["version"]["url"] = url.toStdString();
        config.m_mapKeyValue["news"]["text"] = "ignored";
        pellago::test::WriteFile(server.m_www.File("pellagoconfig"), WriteConfigDocument(config));

        // The spy exists before Create so the config-handled signal emitted during or after
        // start-up is not missed.
        ReportFixture f(server.m_nginx.Url("/"));
        QSignalSpy handled(&f.m_frame, &CMainFrame::remoteConfigHandled);
        f.m_frame.Create(true);
        QVERIFY(handled.wait(kConfigWaitMs));
        QCOMPARE(f.m_frame.IsUpgradeAvailable(), upgrade);
        QCOMPARE(f.m_frame.Action("upgrade")->isEnabled(), upgrade);
        QCOMPARE(HelpTitle(f.m_frame), upgrade ? u"&Help(!)"_qs : u"&Help"_qs);
        // The upgrade action opens the create-task dialog filled with the configured link;
        // accepting it adds exactly one URL task for that link.
        if (upgrade) {
            QString shown;
            WhenModal<CCreateTaskDlg>([&](CCreateTaskDlg* dialog) {
                shown = dialog->UrlEdit()->text();
                dialog->accept();
            });
            f.m_frame.Action("upgrade")->trigger();
            QCOMPARE(shown, url);
            QCOMPARE(f.m_tasks.GetAllTasks().size(), size_t{1});
            QCOMPARE(ToQString(static_cast<CUrlTask*>(f.m_tasks.GetAllTasks().front())->m_createParameter.m_strUrl), url);
        }
        f.m_reports.Stop();  // the start report, sent before Stop returns
        QVERIFY(server.Requests().contains(u"/report.php?action=2&ver="_qs + QString::fromLatin1(ProgramVersion())));
        // The configuration's answer had a body: its log line may come a little after.
        QTRY_VERIFY_WITH_TIMEOUT(server.Requests().contains(u"/pellagoconfig"_qs), kConfigWaitMs);
    }

    void CompletionReportsNameTheKindAndTheReferer_data() {
        QTest::addColumn<bool>("serverSet");
        QTest::newRow("server set") << true;
        QTest::newRow("no server: nothing at all") << false;
    }
    // Three URL tasks and one torrent finish, and the report log is compared per kind and referer.
    // With no server set, even the configuration fetch must not happen.
    void CompletionReportsNameTheKindAndTheReferer() {
        QFETCH(bool, serverSet);
        ReportServer server;
        if (!server.m_nginx.Ok()) QSKIP("nginx did not start");
        ReportFixture f(serverSet ? server.m_nginx.Url("/") : std::string());
        f.m_frame.Create(true);
        f.FinishUrl(u"http://h/a.iso", u"abc", u"a.iso");
        f.FinishUrl(u"http://h/b.iso", u"", u"b.iso");
        f.FinishUrl(u"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", u"http://page/", u"film.mkv");
        BTTaskCreateParameter torrent;
        torrent.m_strSource = u"/nowhere/x.torrent";
        torrent.m_strSaveFolder = PathToUtf16(f.m_temp.Path() / "dl");
        torrent.m_strName = u"album";
        torrent.m_setSelectedFiles = {0};
        torrent.m_deqFileSizes = {10};
        CBittorrentTask* bt = f.m_tasks.AddBittorrentTask(torrent, nullptr);
        bt->Start(0);
        f.EngineTaskOf(bt).m_strBtName = u"album";
        f.EngineTaskOf(bt).m_vecFileDone = {10};
        f.EngineTaskOf(bt).m_nState = kTaskSeeding;
        f.m_frame.OnTimer();  // the torrent's files are read,
        f.m_frame.OnTimer();  // then every completion is handled
        QCOMPARE(f.m_frame.CompletionWindows().size(), size_t{4});
        f.m_reports.Stop();  // returns once every queued report was sent

        // Taken before the empty-server branch; that branch checks the whole log instead.
        QStringList reports = server.Requests().filter(u"/report.php"_qs);
        if (!serverSet) {
            QCOMPARE(server.Requests(), QStringList());
            return;
        }
        // Action 2 is the start report and always comes first. Completions use action 3, with t
        // telling the kind (0 for http URLs, 1 for the magnet link, 2 for the torrent) and r
        // carrying the referer's bytes as hex digits, so abc gives 616263 and no referer gives an
        // empty r.
        const QString ver = u"/report.php?action="_qs;
        const QString version = QString::fromLatin1(ProgramVersion());
        QCOMPARE(reports.value(0), ver + u"2&ver="_qs + version);
        // Completions may be sent in any order, so both lists are sorted before comparing.
        QStringList completions = reports.mid(1);
        completions.sort();
        QStringList expected{ver + u"3&ver="_qs + version + u"&t=0&r=616263"_qs,
                             ver + u"3&ver="_qs + version + u"&t=0&r="_qs,
                             ver + u"3&ver="_qs + version + u"&t=1&r=687474703a2f2f706167652f"_qs,
                             ver + u"3&ver="_qs + version + u"&t=2&r="_qs};
        expected.sort();
        QCOMPARE(completions, expected);
    }
};

QTEST_MAIN(ReportsTest)
#include "reports_test.moc"
