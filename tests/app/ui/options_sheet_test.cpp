// The settings sheet: what its pages show, which values they refuse, and
// what confirming writes (the record, the INI value the browser add-on
// reads, the engine, autostart, the options file).
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <cstdlib>

#include "model/desktop_integration.h"
#include "model/file_util.h"
#include "ui/options_sheet.h"
#include "ui_test_support.h"

using namespace pellago;
using namespace pellago::testing;

class OptionsSheetTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        qputenv("LANG", "en_US.UTF-8");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
    }

    // The record holds bytes, the field whole MiB rounded down: 3 MiB and 5 bytes shows 3. A
    // stored value under 1 MiB, such as 512 KiB, shows the default of 64 instead.
    void BufferSizeShowsInWholeMiB_data() {
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("512 KiB is no buffer: the default") << 512 * 1024 << u"64"_qs;
        QTest::newRow("1 MiB") << 1048576 << u"1"_qs;
        QTest::newRow("3 MiB and a bit") << 3 * 1048576 + 5 << u"3"_qs;
    }
    // The sheet is built straight from the record, with no main window behind it.
    void BufferSizeShowsInWholeMiB() {
        QFETCH(int, stored);
        QFETCH(QString, shown);
        LanguageTable texts;
        ApplicationOption option;
        option.m_nBufferSize = stored;
        COptionsSheet sheet(texts, option);
        QCOMPARE(sheet.General().m_pBufferSize->text(), shown);
    }

    // page is the tab index of the field: 0 general, 1 network, 2 BitTorrent. Ports must be 1 to
    // 65535, except the proxy port, which takes 0. Buffer sizes run 1 to 2047 MiB, and downloads
    // and seeds at a time run 1 to 1000.
    void RefusedValuesKeepTheSheetOpen_data() {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("listen port 0") << 2 << u"listenPort"_qs << u"0"_qs << false;
        QTest::newRow("listen port 65536") << 2 << u"listenPort"_qs << u"65536"_qs << false;
        QTest::newRow("listen port 65535") << 2 << u"listenPort"_qs << u"65535"_qs << true;
        QTest::newRow("listen port 1") << 2 << u"listenPort"_qs << u"1"_qs << true;
        QTest::newRow("DHT port 0") << 2 << u"dhtPort"_qs << u"0"_qs << false;
        QTest::newRow("DHT port 65536") << 2 << u"dhtPort"_qs << u"65536"_qs << false;
        QTest::newRow("DHT port empty") << 2 << u"dhtPort"_qs << QString() << false;
        QTest::newRow("proxy port 65536") << 1 << u"proxyPort"_qs << u"65536"_qs << false;
        QTest::newRow("proxy port 0") << 1 << u"proxyPort"_qs << u"0"_qs << true;
        QTest::newRow("speed not a number") << 0 << u"maxDownloadSpeed"_qs << u"fast"_qs << false;
        // 2147483648 is one past the largest 32-bit signed value.
        QTest::newRow("speed past int32") << 0 << u"maxUploadSpeed"_qs << u"2147483648"_qs << false;
        QTest::newRow("buffer 0 MiB") << 0 << u"bufferSize"_qs << u"0"_qs << false;
        // 2048 MiB is 2048 × 1048576 = 2147483648 bytes, one past the largest int, so it cannot be
        // stored in bytes; 2047 MiB still fits.
        QTest::newRow("buffer 2048 MiB does not fit") << 0 << u"bufferSize"_qs << u"2048"_qs << false;
        QTest::newRow("buffer 2047 MiB") << 0 << u"bufferSize"_qs << u"2047"_qs << true;
        QTest::newRow("retries empty") << 0 << u"retryTimes"_qs << QString() << false;
        QTest::newRow("no download at a time") << 0 << u"maxActiveDownloads"_qs << u"0"_qs << false;
        QTest::newRow("1001 downloads at a time") << 0 << u"maxActiveDownloads"_qs << u"1001"_qs << false;
        QTest::newRow("1000 seeds at a time") << 0 << u"maxActiveSeeds"_qs << u"1000"_qs << true;
        QTest::newRow("no seed at a time") << 0 << u"maxActiveSeeds"_qs << u"0"_qs << false;
    }
    void RefusedValuesKeepTheSheetOpen() {
        QFETCH(int, page);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        LanguageTable texts;
        COptionsSheet sheet(texts, ApplicationOption{});
        // Tab 3 is current when confirming, so a refused field must bring its own page forward.
        sheet.Tabs()->setCurrentIndex(3);  // confirmed from another page
        sheet.show();
        auto* edit = sheet.findChild<QLineEdit*>(field);
        QVERIFY(edit != nullptr);
        edit->setText(value);
        // accept() checks the fields first; a refusal leaves the result not Accepted and the sheet
        // still visible.
        sheet.accept();
        QCOMPARE(sheet.result() == QDialog::Accepted, accepted);
        QCOMPARE(sheet.isVisible(), !accepted);
        if (!accepted) {
            QCOMPARE(sheet.Tabs()->currentIndex(), page);  // the page of the refused field, which has the focus
            QCOMPARE(sheet.focusWidget(), edit);
        }
    }

    // Leaving page 0 while its retry interval is empty is undone: the tab stays at 0 and the field
    // gets the focus. Once the field holds 7, the same switch goes through.
    void APageWithARefusedFieldCannotBeLeft() {
        LanguageTable texts;
        COptionsSheet sheet(texts, ApplicationOption{});
        sheet.show();
        sheet.General().m_pRetryInterval->setText(QString());
        sheet.Tabs()->setCurrentIndex(2);
        QCOMPARE(sheet.Tabs()->currentIndex(), 0);
        QCOMPARE(sheet.focusWidget(), sheet.General().m_pRetryInterval);
        sheet.General().m_pRetryInterval->setText(u"7"_qs);
        sheet.Tabs()->setCurrentIndex(2);
        QCOMPARE(sheet.Tabs()->currentIndex(), 2);
    }

    // The proxy type is stored as the combo box position: 2 shows SOCKS5, and choosing HTTPS, the
    // fifth item, stores 4.
    void ProxyTypesArePositions() {
        LanguageTable texts;
        ApplicationOption option;
        option.m_nProxyType = 2;
        COptionsSheet sheet(texts, option);
        QComboBox* type = sheet.Network().m_pProxyType;
        QCOMPARE(type->currentText(), u"SOCKS5"_qs);
        const QStringList items{u"No proxy"_qs, u"SOCKS4"_qs, u"SOCKS5"_qs, u"HTTP"_qs, u"HTTPS"_qs};
        for (int i = 0; i < items.size(); ++i) QCOMPARE(type->itemText(i), items[i]);
        type->setCurrentText(u"HTTPS"_qs);
        sheet.accept();
        // StoreInto copies the sheet's fields into the record given.
        sheet.StoreInto(option);
        QCOMPARE(option.m_nProxyType, 4);
    }

    // Walks the whole confirm path: fields edited, the sheet accepted, the frame applying it, then
    // the record, the queue limits, the INI file, the engine calls, the autostart entry and the
    // options file checked in turn.
    void ConfirmingStoresAppliesAndSaves() {
        UiFixture f;
        f.m_frame.Create(true);
        COptionsSheet sheet(f.m_texts, f.m_option);
        CGeneralOptionPage& general = sheet.General();
        general.m_pAutoStart->setChecked(true);
        general.m_pMaxDownload->setText(u"100"_qs);
        general.m_pMaxUpload->setText(u"20"_qs);
        general.m_pBufferSize->setText(u"3"_qs);
        general.m_pRetryTimes->setText(u"4"_qs);
        general.m_pRetryInterval->setText(u"9"_qs);
        // Before editing, the fields show the record's defaults of 3 downloads and 5 seeds.
        QCOMPARE(general.m_pMaxActiveDownloads->text(), u"3"_qs);  // the defaults
        QCOMPARE(general.m_pMaxActiveSeeds->text(), u"5"_qs);
        general.m_pMaxActiveDownloads->setText(u"7"_qs);
        general.m_pMaxActiveSeeds->setText(u"2"_qs);
        CNetworkOptionPage& network = sheet.Network();
        network.m_pProxyType->setCurrentIndex(4);
        // The spaces around the server name are trimmed on the way into the record.
        network.m_pProxyServer->setText(u"  proxy.lan "_qs);
        network.m_pProxyPort->setText(u"8080"_qs);
        network.m_pProxyUser->setText(u"u"_qs);
        network.m_pProxyPassword->setText(u"p w"_qs);
        sheet.Bittorrent().m_pListenPort->setText(u"40000"_qs);
        sheet.Bittorrent().m_pDhtPort->setText(u"40001"_qs);
        // Routers are host:port entries; a bare name is refused where it stands.
        for (const QString& bad : {u"router.lan"_qs, u"router.lan:0"_qs, u"a:1 b:70000"_qs, u"[::1:6881"_qs}) {
            // Each of these must make the DHT nodes field the first invalid one: a bare name, port
            // 0, port 70000 past 65535, and an unclosed bracket.
            sheet.Bittorrent().m_pDhtNodes->setText(bad);
            QCOMPARE(sheet.Bittorrent().FirstInvalid(), static_cast<QWidget*>(sheet.Bittorrent().m_pDhtNodes));
        }
        // Spaces around the entries go, and the entries reach the engine joined by ", ".
        sheet.Bittorrent().m_pDhtNodes->setText(u" router.lan:6881,  [::1]:7000 "_qs);
        sheet.Bittorrent().m_pEnableDht->setChecked(false);
        // The newline is kept in the options file as typed, but removed from the one-line INI
        // value.
        sheet.Monitor().m_pFileTypes->setPlainText(u".zip;.iso;\n.7z;"_qs);
        // A creation dialog confirmed while the sheet was open stored a folder:
        // the sheet, which has no such field, leaves it.
        f.m_option.m_strDefaultSaveFolder = u"/srv/elsewhere";
        // Cleared so that only the calls made by applying this sheet are compared.
        f.m_engine.m_vecCalls.clear();
        sheet.show();
        sheet.accept();
        QCOMPARE(sheet.result(), int(QDialog::Accepted));
        // ApplyOptionsSheet writes into the fixture's record, the tasks manager, the engine and
        // the files checked below.
        f.m_frame.ApplyOptionsSheet(sheet);

        const ApplicationOption& o = f.m_option;
        QVERIFY(o.m_bAutoStart);
        // The record keeps the typed speed, while the engine gets bytes: 100 × 1024 = 102400, and
        // 20 gives 20480.
        QCOMPARE(o.m_nMaxDownloadSpeed, 100);
        // 3 MiB is stored as 3145728 bytes, the same value sent as WriteCacheSize.
        QCOMPARE(o.m_nBufferSize, 3 * 1048576);
        QCOMPARE(o.m_nMaxActiveDownloads, 7);
        QCOMPARE(o.m_nMaxActiveSeeds, 2);
        // The two limits from the general page reach the tasks manager as well as the record.
        QVERIFY(f.m_tasks.GetQueueLimits() == (QueueLimits{7, 2}));
        QCOMPARE(o.m_nProxyType, 4);
        QCOMPARE(ToQString(o.m_strProxyServer), u"proxy.lan"_qs);
        QCOMPARE(o.m_nListenPort, uint16_t{40000});
        QCOMPARE(ToQString(o.m_strDefaultSaveFolder), u"/srv/elsewhere"_qs);
        // The browser add-on's value, one line.
        std::optional<std::string> ini = ReadWholeFile(f.m_folders.SettingsIniFile());
        QVERIFY(ini.has_value());
        QVERIFY2(ini->find("MonitorFileType=.zip;.iso;.7z;\n") != std::string::npos, ini->c_str());
        // The engine, in the order the settings are applied.
        const std::vector<std::string> expected{"MaxDownloadRate(102400)", "MaxUploadRate(20480)",
                                                "WriteCacheSize(3145728)", "RetryTimes(4)",
                                                "RetryInterval(9)", "Proxy(4,proxy.lan,8080)",
                                                "ProxyLogin(u,p w)", "UserAgent()",
                                                "FtpUser(anonymous)", "FtpPassword(ftpuser@)",
                                                "PeerListenerStop", "PeerListenerStart(40000)",
                                                "DhtSetRouters(router.lan:6881, [::1]:7000)"};
        auto joined = [](const std::vector<std::string>& calls) {
            QStringList list;
            for (const std::string& call : calls) list << QString::fromStdString(call);
            return list.join(u" | "_qs);
        };
        // Joined into one string, so a mismatch prints both whole sequences and shows where the
        // order differs.
        QCOMPARE(joined(f.m_engine.m_vecCalls), joined(expected));
        QVERIFY(std::filesystem::exists(f.m_folders.AutostartEntry()));
        ApplicationOption stored;
        // Reloaded from disk to prove that confirming saved the values, including those the record
        // checks above do not cover.
        QVERIFY(stored.LoadOptions(f.m_folders.OptionsFile()));
        QCOMPARE(stored.m_nDhtPort, uint16_t{40001});
        QCOMPARE(stored.m_nMaxActiveDownloads, 7);
        QVERIFY(!stored.m_bEnableDht);
        QCOMPARE(ToQString(stored.m_strProxyPassword), u"p w"_qs);
        QCOMPARE(ToQString(stored.m_strMonitorFileTypes), u".zip;.iso;\n.7z;"_qs);

        // Autostart off again removes the entry.
        COptionsSheet again(f.m_texts, f.m_option);
        // The same path with autostart unchecked must remove the entry that the first confirm
        // made.
        again.General().m_pAutoStart->setChecked(false);
        again.show();
        again.accept();
        f.m_frame.ApplyOptionsSheet(again);
        QVERIFY(!std::filesystem::exists(f.m_folders.AutostartEntry()));
    }

    // The box shows whether this program opens "magnet:" links now and,
    // checked, makes it so; another program's choice is shown as such.
    void MagnetLinksBoxShowsAndTakesTheHandler() {
        // The command is run through the shell; a nonzero status means xdg-mime was not found.
        if (std::system("command -v xdg-mime >/dev/null 2>&1") != 0) QSKIP("xdg-mime is not installed");
        UiFixture f;
        // The desktop folders, and the fixture's m_desktop paths, are rooted in the fixture's temp
        // folder.
        ScopedDesktopEnvironment environment(f.m_temp.Path() / "desktop");
        const std::filesystem::path program = f.m_folders.ExecutableFolder() / "pellago";
        std::filesystem::create_directories(program.parent_path());
        QVERIFY(WriteWholeFile(program, "#!/bin/sh\n", FileAccess::kShared));
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(f.m_desktop.m_dataHome / "applications");
        // This entry claims the magnet scheme, so the handler is another program before the sheet
        // opens.
        QVERIFY(WriteWholeFile(f.m_desktop.m_dataHome / "applications" / "other-client.desktop",
                               "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                               "MimeType=x-scheme-handler/magnet;\n",
                               FileAccess::kShared));
        f.m_frame.Create(true);

        COptionsSheet sheet(f.m_texts, f.m_option);
        // PrepareOptionsSheet shows the box and checks it from the current handler; a sheet not
        // prepared keeps it hidden, as the last check shows.
        f.m_frame.PrepareOptionsSheet(sheet);
        QCheckBox* box = sheet.Bittorrent().m_pMagnetHandler;
        QVERIFY(!box->isHidden());
        QCOMPARE(box->text(), u"Open magnet links with Pellago"_qs);
        QVERIFY(!box->isChecked());
        // Confirmed unchecked: the other program keeps them.
        sheet.show();
        sheet.accept();
        f.m_frame.ApplyOptionsSheet(sheet);
        // Confirming with the box unchecked leaves the other program as handler.
        QCOMPARE(MagnetHandler(f.m_desktop), std::string("other-client.desktop"));

        COptionsSheet take(f.m_texts, f.m_option);
        f.m_frame.PrepareOptionsSheet(take);
        take.Bittorrent().m_pMagnetHandler->setChecked(true);
        take.show();
        take.accept();
        f.m_frame.ApplyOptionsSheet(take);
        // Checked and confirmed, this program's entry becomes the handler.
        QCOMPARE(MagnetHandler(f.m_desktop), std::string(kMagnetHandlerEntryName));

        COptionsSheet again(f.m_texts, f.m_option);
        f.m_frame.PrepareOptionsSheet(again);
        // A newly prepared sheet now reads the handler back as this program.
        QVERIFY(again.Bittorrent().m_pMagnetHandler->isChecked());
        // A window without the desktop's folders does not offer the box.
        COptionsSheet plain(f.m_texts, f.m_option);
        QVERIFY(plain.Bittorrent().m_pMagnetHandler->isHidden());
    }

    void EveryTextComesFromTheLanguageInUse() {
        UiFixture f;
        f.m_frame.Create(true);
        // One sheet per language, each built after the frame switches to that language. More than
        // 20 texts proves the widget walk found the sheet's labels, and none may be empty or
        // contain "ID_".
        for (int i = 0; i < f.m_texts.GetLanguageNames().size(); ++i) {
            f.m_frame.SelectLanguage(i);
            COptionsSheet sheet(f.m_texts, f.m_option);
            const QStringList texts = WindowTexts(&sheet);
            QVERIFY(texts.size() > 20);
            for (const QString& text : texts) {
                QVERIFY(!text.isEmpty());
                QVERIFY2(!text.contains(u"ID_"_qs), qPrintable(text));
            }
        }
    }
};

// QTEST_MAIN gives a full application, which the sheet's widgets need.
QTEST_MAIN(OptionsSheetTest)
#include "options_sheet_test.moc"
