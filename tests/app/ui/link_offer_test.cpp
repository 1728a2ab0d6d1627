// Links offered from outside: the clipboard monitor's rules as a table, the
// pending flag, declined links and the 4-second rule, and what a browser's
// request shows for links that are already tasks.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTreeWidget>

#include "shell/clipboard_watcher.h"
#include "ui/create_magnet_task_dialog.h"
#include "ui/create_task_dialog.h"
#include "ui/create_url_batch_task_dialog.h"
#include "ui_test_support.h"

using namespace pellago;
using namespace pellago::testing;

namespace {

// Used as clipboard text and as the expected dialog text; the magnet row expects it to be offered
// even with an empty extension list.
constexpr char kMagnet[] = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";

// Every creation dialog that opens, with the links it shows; each is
// cancelled (or handed to `m_fnWhileOpen` first).
class DialogRecorder {
public:
    // One dialog as seen: which creation dialog it was and the link text it showed, in its order.
    struct Seen {
        QString m_strKind;  // "url", "magnet" or "links"
        QStringList m_links;
    };

    // The creation dialogs are modal, so the test cannot act while one is open. This timer keeps
    // firing during that time, and Look reads the open dialog and cancels it.
    DialogRecorder() {
        m_poll.setInterval(10);
        QObject::connect(&m_poll, &QTimer::timeout, [this] { Look(); });
        m_poll.start();
    }
    // Hands back everything recorded since the last call and starts a new empty record.
    std::vector<Seen> Take() { return std::exchange(m_vecSeen, {}); }
    // Runs once, inside the first dialog recorded after it is set, before that dialog is
    // cancelled.
    std::function<void()> m_fnWhileOpen;

private:
    void Look() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // The timer fires many times while one dialog is open. Comparing with the last dialog
        // recorded makes each dialog count once.
        if (dialog == nullptr || !dialog->isVisible() || dialog == m_pLast) return;
        m_pLast = dialog;
        Seen seen;
        // The URL and magnet dialogs each show one link in an edit field.
        if (auto* url = qobject_cast<CCreateTaskDlg*>(dialog)) {
            seen = {u"url"_qs, {url->UrlEdit()->text()}};
        } else if (auto* magnet = qobject_cast<CCreateMagnetTaskDlg*>(dialog)) {
            seen = {u"magnet"_qs, {magnet->LinkEdit()->text()}};
        } else if (auto* links = qobject_cast<CCreateURLBatchTaskDlg*>(dialog)) {
            seen.m_strKind = u"links"_qs;
            // The batch dialog shows one link per top-level row, in its first column.
            for (int i = 0; i < links->LinkList()->topLevelItemCount(); ++i)
                seen.m_links << links->LinkList()->topLevelItem(i)->text(0);
        }
        // A modal dialog of any other type is still recorded, with an empty kind, so an unexpected
        // dialog fails the count checks.
        m_vecSeen.push_back(seen);
        // std::exchange clears the callback before calling it. A callback that ticks the frame and
        // processes events can re-enter Look, and this way it cannot run twice.
        if (m_fnWhileOpen) std::exchange(m_fnWhileOpen, nullptr)();
        // Rejecting answers every offer as cancelled; the tests rely on this to see declined links
        // being remembered.
        dialog->reject();
    }

    QTimer m_poll;
    QPointer<QDialog> m_pLast;  // a new dialog may take a closed one's address
    std::vector<Seen> m_vecSeen;
};

// Replaces the system clipboard text, which the window reads at its next tick.
void Copy(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// One tick of the window's timer, then the offer it queued (if any) runs.
void Tick(CMainFrame& frame) {
    frame.OnTimer();
    QCoreApplication::processEvents();
}

}  // namespace

class LinkOfferTest : public QObject {
    Q_OBJECT
private slots:
    // The window picks its language from LANG (see main_frame_test), so the locale variables are
    // forced to English. The clipboard is cleared so text left by an earlier test is not offered.
    void init() {
        qputenv("LANG", "en_US.UTF-8");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        QGuiApplication::clipboard()->clear();
    }

    void MonitoredExtensions_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("monitored");
        // Traced: the list gives ".zip", ".iso" and ".tar" once the blanks are trimmed, and the
        // empty entries between ";;" add nothing.
        const QString list = u".zip;.iso; .tar ;;"_qs;
        QTest::newRow("plain") << u"http://h/a.zip"_qs << list << true;
        QTest::newRow("capitals in the link") << u"http://h/A.ZIP"_qs << list << true;
        // The link is compared without regard to case, but the list is not: ".ZIP" in the list
        // matches no lowercase link.
        QTest::newRow("capitals in the list") << u"http://h/a.zip"_qs << u".ZIP;"_qs << false;
        QTest::newRow("trimmed entry") << u"http://h/a.tar"_qs << list << true;
        QTest::newRow("trailing blanks") << u"http://h/a.iso \t"_qs << list << true;
        // Only the text after the last dot of the file name counts, so ".html" is tested here, not
        // ".zip".
        QTest::newRow("last dot counts") << u"http://h/a.zip.html"_qs << list << false;
        // The query is cut off first, so the dots after "?" do not count.
        QTest::newRow("query after it") << u"http://h/a.zip?x=1.html"_qs << list << true;
        QTest::newRow("query names it") << u"http://h/get?f=a.zip"_qs << list << false;
        QTest::newRow("dot in a folder only") << u"http://h/v1.zip/file"_qs << list << false;
        // Text without a slash is not treated as a link at all.
        QTest::newRow("no slash") << u"a.zip"_qs << list << false;
        QTest::newRow("empty list") << u"http://h/a.zip"_qs << QString() << false;
    }
    void MonitoredExtensions() {
        QFETCH(QString, link);
        QFETCH(QString, list);
        QFETCH(bool, monitored);
        QCOMPARE(HasMonitoredExtension(link, list), monitored);
    }

    void ClipboardOffers_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("kind");  // empty: nothing offered
        QTest::addColumn<QStringList>("links");
        const QString list = u".zip;.iso;.exe;"_qs;
        // Two links separated by CRLF open the several-links dialog with both of them, not two
        // single dialogs.
        QTest::newRow("two links with CRLF") << u"http://h/a.zip\r\nhttp://h/b.iso"_qs << list << u"links"_qs
                                             << QStringList{u"http://h/a.zip"_qs, u"http://h/b.iso"_qs};
        QTest::newRow("capitals in the extension") << u"http://h/SETUP.EXE"_qs << list << u"url"_qs
                                                   << QStringList{u"http://h/SETUP.EXE"_qs};
        QTest::newRow("query after the extension") << u"https://h/a.zip?session=1"_qs << list << u"url"_qs
                                                   << QStringList{u"https://h/a.zip?session=1"_qs};
        QTest::newRow("capital scheme") << u"FTP://h/pub/x.iso"_qs << list << u"url"_qs
                                        << QStringList{u"FTP://h/pub/x.iso"_qs};
        QTest::newRow("query names the file") << u"http://h/get?file=a.zip"_qs << list << QString() << QStringList();
        QTest::newRow("not monitored") << u"http://h/index.html"_qs << list << QString() << QStringList();
        QTest::newRow("not a link") << u"see a.zip"_qs << list << QString() << QStringList();
        QTest::newRow("magnet whatever the list") << QString::fromLatin1(kMagnet) << QString() << u"magnet"_qs
                                                  << QStringList{QString::fromLatin1(kMagnet)};
    }
    void ClipboardOffers() {
        QFETCH(QString, text);
        QFETCH(QString, list);
        QFETCH(QString, kind);
        QFETCH(QStringList, links);
        // Each row builds a fresh window. The extension list is set after Create and still takes
        // effect at the next tick.
        UiFixture f;
        f.m_frame.Create(true);
        f.m_option.m_strMonitorFileTypes = ToU16String(list);
        DialogRecorder recorder;
        Copy(text);
        Tick(f.m_frame);
        std::vector<DialogRecorder::Seen> seen = recorder.Take();
        if (kind.isEmpty()) {
            QVERIFY(seen.empty());
        } else {
            QCOMPARE(seen.size(), size_t{1});
            QCOMPARE(seen[0].m_strKind, kind);
            QCOMPARE(seen[0].m_links, links);
        }
        // Whether or not a dialog opened and was cancelled, no offer is left pending afterwards.
        QVERIFY(!f.m_frame.IsOfferPending());
    }

    void SameLinkCopiedTwiceIsOfferedOnce() {
        UiFixture f;
        f.m_frame.Create(true);
        DialogRecorder recorder;
        Copy(u"http://h/a.zip"_qs);
        Tick(f.m_frame);
        QCOMPARE(recorder.Take().size(), size_t{1});
        // The same text still on the clipboard at the next tick is not offered again.
        Tick(f.m_frame);  // still on the clipboard
        Copy(u"some words"_qs);
        Tick(f.m_frame);
        Copy(u"http://h/a.zip"_qs);  // again, after other text
        Tick(f.m_frame);
        // The link copied again after other text is still not offered. Only a different link,
        // below, opens a dialog.
        QVERIFY(recorder.Take().empty());
        Copy(u"http://h/b.zip"_qs);
        Tick(f.m_frame);
        QCOMPARE(recorder.Take().size(), size_t{1});
    }

    void LinkCopiedWhileAnOfferIsOpenIsUsedUp() {
        UiFixture f;
        f.m_frame.Create(true);
        DialogRecorder recorder;
        bool pendingMeanwhile = false;
        // This runs inside the first dialog. It records the pending flag and copies a second link
        // while that dialog is open.
        recorder.m_fnWhileOpen = [&] {
            pendingMeanwhile = f.m_frame.IsOfferPending();
            Copy(u"http://h/second.zip"_qs);
            Tick(f.m_frame);  // the timer runs on while the dialog is open
        };
        Copy(u"http://h/first.zip"_qs);
        Tick(f.m_frame);
        QVERIFY(pendingMeanwhile);
        QCOMPARE(recorder.Take().size(), size_t{1});
        Tick(f.m_frame);
        // The link copied during the dialog is used up: no later tick shows it.
        QVERIFY(recorder.Take().empty());
    }

    void TaskLinksAreOfferedByTheBrowserOnlyWhenNotRunning() {
        UiFixture f;
        f.m_frame.Create(true);
        CTask* running = f.AddRunning(u"run.zip");
        CTask* stopped = f.AddStopped(u"stop.zip");
        // The fixture's running and stopped tasks are URL tasks, so the cast reaches the URL they
        // were created with.
        const QString runningUrl = ToQString(static_cast<CUrlTask*>(running)->m_createParameter.m_strUrl);
        const QString stoppedUrl = ToQString(static_cast<CUrlTask*>(stopped)->m_createParameter.m_strUrl);
        DialogRecorder recorder;
        for (const QString& url : {runningUrl, stoppedUrl}) {
            Copy(url);
            Tick(f.m_frame);
        }
        QVERIFY(recorder.Take().empty());  // the clipboard offers neither

        // For a task that is already running, a browser request returns 0 and opens no dialog.
        QCOMPARE(f.m_frame.OnBrowserRequest(UrlParameter(ToU16String(runningUrl))), 0);
        QVERIFY(recorder.Take().empty());  // already downloading: nothing shown
        // A stopped task's link is shown again. The dialog is cancelled, and the request returns
        // 1.
        QCOMPARE(f.m_frame.OnBrowserRequest(UrlParameter(ToU16String(stoppedUrl))), 1);  // shown, cancelled
        std::vector<DialogRecorder::Seen> seen = recorder.Take();
        QCOMPARE(seen.size(), size_t{1});
        QCOMPARE(seen[0].m_links, QStringList{stoppedUrl});
    }

    void DeclinedLinkShowsNothingUntilTheTimerForgetsIt() {
        UiFixture f;
        f.m_frame.Create(true);
        int64_t now = 1000;
        f.m_frame.SetClock([&] { return now; });
        DialogRecorder recorder;
        const UrlTaskCreateParameter offer = UrlParameter(u"http://h/a.zip");
        // The first offer opens a dialog, which is cancelled; the link is remembered as declined
        // at time 1000.
        QVERIFY(!f.m_frame.OnLinkOffer(offer));
        QCOMPARE(recorder.Take().size(), size_t{1});
        QVERIFY(!f.m_frame.OnLinkOffer(offer));
        // Traced: 1004 − 1000 = 4 seconds, which is not more than 4, so the declined link is kept.
        // Neither an offer nor a browser request shows it.
        now = 1004;  // 4 s later: kept
        Tick(f.m_frame);
        QVERIFY(!f.m_frame.OnLinkOffer(offer));
        QCOMPARE(f.m_frame.OnBrowserRequest(offer), 1);
        QVERIFY(recorder.Take().empty());
        // Another link still opens, and declining it renews the whole set.
        QVERIFY(!f.m_frame.OnLinkOffer(UrlParameter(u"magnet:?xt=urn:btih:1")));
        QCOMPARE(recorder.Take().size(), size_t{1});
        // 1008 − 1004 = 4 seconds, so the zip link is still kept.
        now = 1008;
        Tick(f.m_frame);
        QVERIFY(!f.m_frame.OnLinkOffer(offer));
        QVERIFY(recorder.Take().empty());
        // 1009 − 1004 = 5 seconds, so the tick forgets it and the next offer opens a dialog again.
        now = 1009;  // more than 4 s after the last decline: all forgotten
        Tick(f.m_frame);
        QVERIFY(!f.m_frame.OnLinkOffer(offer));
        QCOMPARE(recorder.Take().size(), size_t{1});

        // Several links cancelled are not remembered; the menu's own URL
        // dialog is no offer.
        now = 2000;
        // The newline makes this one parameter carry two links, so it opens the several-links
        // dialog.
        const UrlTaskCreateParameter several = UrlParameter(u"http://h/1.zip\nhttp://h/2.zip");
        QVERIFY(!f.m_frame.OnLinkOffer(several));
        QVERIFY(!f.m_frame.OnLinkOffer(several));
        // Both offers opened a dialog, so cancelling several links remembered nothing.
        QCOMPARE(recorder.Take().size(), size_t{2});
        // The menu's own URL dialog opens every time. Cancelling it does not count as declining an
        // offer.
        f.m_frame.Action("createUrlTask")->trigger();
        f.m_frame.Action("createUrlTask")->trigger();
        QCOMPARE(recorder.Take().size(), size_t{2});
    }
};

QTEST_MAIN(LinkOfferTest)
#include "link_offer_test.moc"
