// The link offer controller alone, over the scriptable engine and a real
// task list: only declined links are remembered, and an offer still queued
// when the window goes shows nothing.
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "../model/model_test_support.h"
#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"
#include "ui/link_offer_controller.h"
#include "ui/qt_text.h"

using namespace pellago;
using namespace pellago::testing;

namespace {

// The dialogs the window would open: each records its link and answers
// with the next of `m_answers` (cancel when none is left).
struct DialogLog : LinkOfferDialogs {
    QStringList m_shown;
    std::vector<bool> m_answers;
    bool Answer(const QString& seen) {
        m_shown << seen;
        if (m_answers.empty()) return false;
        bool answer = m_answers.front();
        m_answers.erase(m_answers.begin());
        return answer;
    }
    bool ShowUrlDialog(const UrlTaskCreateParameter& request) override { return Answer(ToQString(request.m_strUrl)); }
    bool ShowMagnetDialog(const QString& link) override { return Answer(link); }
    bool ShowLinksDialog(const QStringList& links, const UrlTaskCreateParameter&) override {
        return Answer(links.join(u' '));
    }
};

struct Fixture {
    TempFolder m_temp;
    FakeEngine m_engine;
    AppFolders m_folders{m_temp.Path() / "bin" / "pellago", m_temp.Path() / "config", m_temp.Path() / "dl"};
    ApplicationOption m_option{PathToUtf16(m_temp.Path() / "dl")};
    TasksManager m_tasks{m_folders, m_engine};
    DialogLog m_dialogs;
    LinkOfferController m_offers{m_tasks, m_option, m_dialogs};
    int64_t m_tNow = 1000;

    Fixture() { m_offers.SetClock([this] { return m_tNow; }); }
};

}  // namespace

class LinkOfferControllerTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QGuiApplication::clipboard()->clear(); }

    void OnlyDeclinedLinksAreRemembered() {
        Fixture f;
        QSignalSpy confirmed(&f.m_offers, &LinkOfferController::offerConfirmed);
        const UrlTaskCreateParameter offer = UrlParameter(u"http://h/a.zip");
        // Confirmed, the same link may be wanted again (a second copy): it
        // opens every time, until it is cancelled.
        f.m_dialogs.m_answers = {true, true, false};
        QVERIFY(f.m_offers.OnLinkOffer(offer));
        QCOMPARE(f.m_offers.OnBrowserRequest(offer), 0);  // the browser's way too
        QVERIFY(!f.m_offers.OnLinkOffer(offer));
        QVERIFY(!f.m_offers.OnLinkOffer(offer));
        QCOMPARE(f.m_offers.OnBrowserRequest(offer), 1);
        QCOMPARE(f.m_dialogs.m_shown.size(), 3);
        QCOMPARE(confirmed.size(), 2);

        f.m_tNow += LinkOfferController::kDeclinedLinkSeconds;
        f.m_offers.ExpireDeclinedLinks();
        QVERIFY(!f.m_offers.OnLinkOffer(offer));
        QCOMPARE(f.m_dialogs.m_shown.size(), 3);
        f.m_tNow += 1;
        f.m_offers.ExpireDeclinedLinks();
        QVERIFY(!f.m_offers.OnLinkOffer(offer));
        QCOMPARE(f.m_dialogs.m_shown.size(), 4);
    }

    void OfferQueuedWhenTheWindowGoesShowsNothing() {
        Fixture f;
        QGuiApplication::clipboard()->setText(u"http://h/a.zip"_qs);
        f.m_offers.PollClipboard();
        QVERIFY(f.m_offers.IsOfferPending());
        f.m_offers.Close();
        QCoreApplication::processEvents();
        QCOMPARE(f.m_offers.OnBrowserRequest(UrlParameter(u"http://h/b.zip")), 1);
        QVERIFY(f.m_dialogs.m_shown.isEmpty());

        // Open, the same queued offer is shown.
        Fixture open;
        QGuiApplication::clipboard()->setText(u"http://h/c.zip"_qs);
        open.m_offers.PollClipboard();
        QCoreApplication::processEvents();
        QCOMPARE(open.m_dialogs.m_shown, QStringList{u"http://h/c.zip"_qs});
        QVERIFY(!open.m_offers.IsOfferPending());
    }
};

QTEST_MAIN(LinkOfferControllerTest)
#include "link_offer_controller_test.moc"
