/*
 * Checks how the application object turns exceptions into error boxes, follows the locale and ends
 * its loop. Guard() runs a callable, and what that throws becomes one box, which either goes to
 * the hook set in init() and is collected in m_boxes, or opens as a real QMessageBox once the hook
 * is taken out. The object is shared by all tests, so init() sets its title and hook anew each
 * time and cleanup() undoes the hook and the default locale.
 */
#include "Application.h"

#include "KitTest.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLocale>
#include <QMessageBox>
#include <QTest>
#include <QTranslator>

#include <stdexcept>

using kit::Application;

class TestApplication : public QObject {
    Q_OBJECT

    struct Box {
        QString caption;
        QString text;
    };
    QList<Box> m_boxes;

private slots:
    void init() {
        kittest::failOnWarnings();
        m_boxes.clear();
        Application().SetTitle(QStringLiteral("Framelux"));
        Application().SetErrorBoxHook([this](const QString& caption, const QString& text) {
            m_boxes.append({caption, text});
        });
    }
    void cleanup() {
        Application().SetErrorBoxHook({});
        // Undoes what the translation rows set, even after a failed one, since QtTest calls
        // cleanup() then too.
        QLocale::setDefault(QLocale::system());
    }

    // A full stop is added when the last character sorts after '.': '/' (0x2F) gets one, while '-'
    // (0x2D), ')' and '!' do not, and neither does '.' itself. An empty text stays empty. In the
    // umlaut row the last letter is a plain e; the row shows that the rest comes through
    // unchanged.
    void errorBoxText_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::addRow("letter") << "abc"
                                << "abc.";
        QTest::addRow("full stop") << "abc."
                                   << "abc.";
        QTest::addRow("parenthesis sorts before '.'") << "x)"
                                                      << "x)";
        QTest::addRow("exclamation sorts before '.'") << "Fehler!"
                                                      << "Fehler!";
        QTest::addRow("hyphen sorts before '.'") << "a-"
                                                 << "a-";
        QTest::addRow("slash sorts after '.'") << "/tmp/"
                                               << "/tmp/.";
        QTest::addRow("digit") << "code 5"
                               << "code 5.";
        QTest::addRow("umlaut") << QStringLiteral("Lautst\u00e4rke")
                                << QStringLiteral("Lautst\u00e4rke.");
        QTest::addRow("engine message") << "Datei fehlt ($80040216)."
                                        << "Datei fehlt ($80040216).";
        QTest::addRow("empty") << ""
                               << "";
    }
    void errorBoxText() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(kit::TApplication::ErrorBoxText(message), shown);
    }

    void guardShowsOneBoxAndGoesOn_data() {
        QTest::addColumn<int>("thrown"); // 0 none, 1 std::exception, 2 something else
        QTest::addColumn<QString>("text");
        QTest::addRow("no error") << 0 << QString();
        QTest::addRow("runtime_error, UTF-8") << 1 << QStringLiteral("Gr\u00f6\u00dfe unbekannt.");
        QTest::addRow("not a std::exception") << 2 << QStringLiteral("Unknown error.");
    }
    void guardShowsOneBoxAndGoesOn() {
        QFETCH(int, thrown);
        QFETCH(QString, text);
        bool after = false;
        const bool ok = Application().Guard([&] {
            // The literal is split after \x9f because a hex escape takes in every hex digit that
            // follows, and the next letter, e, is one. The bytes are UTF-8 for the German word in
            // the expected text.
            if (thrown == 1)
                throw std::runtime_error("Gr\xc3\xb6\xc3\x9f"
                                         "e unbekannt");
            if (thrown == 2)
                throw 42;
            after = true;
        });
        QCOMPARE(ok, thrown == 0);
        QCOMPARE(after, thrown == 0);
        QCOMPARE(m_boxes.size(), thrown == 0 ? 0 : 1);
        // The index is valid here, as the QCOMPARE on the size returns from the test when it
        // fails.
        if (thrown != 0) {
            QCOMPARE(m_boxes[0].caption, QStringLiteral("Framelux"));
            QCOMPARE(m_boxes[0].text, text);
        }
        // The program goes on: the next handler runs as usual.
        bool next = false;
        QVERIFY(Application().Guard([&] { next = true; }));
        QVERIFY(next);
        QCOMPARE(m_boxes.size(), thrown == 0 ? 0 : 1);
    }

    // Without a hook Guard() opens the real box and waits in its loop, so the driver has to read
    // and close it from inside. The values are copied out and compared afterwards: a failing
    // QCOMPARE in the lambda would leave only the lambda, with the box still open.
    void realBoxLooksAsItShould() {
        Application().SetErrorBoxHook({});
        QString caption, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        Qt::WindowModality modality = Qt::NonModal;
        int buttons = 0;
        kittest::OnNextModal<QMessageBox> driver([&](QMessageBox* box) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            modality = box->windowModality();
            buttons = int(box->buttons().size());
            box->button(QMessageBox::Ok)->click();
        });
        QVERIFY(!Application().Guard([] { throw std::runtime_error("Keine Verbindung"); }));
        QVERIFY(driver.fired());
        QCOMPARE(caption, QStringLiteral("Framelux"));
        QCOMPARE(text, QStringLiteral("Keine Verbindung."));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(modality, Qt::ApplicationModal);
        QCOMPARE(buttons, 1);
    }

    // Qt's own dialogs take their titles from Qt's translations for the user's language; a
    // regional variant falls back to its language, and without a translation they stay English.
    void qtTranslationsFollowTheLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("openTitle");
        QTest::addColumn<QString>("saveTitle");
        QTest::addRow("German") << "de_DE" << true << QStringLiteral("\u00d6ffnen")
                                << "Speichern unter";
        QTest::addRow("Austrian German")
            << "de_AT" << true << QStringLiteral("\u00d6ffnen") << "Speichern unter";
        QTest::addRow("French") << "fr_FR" << true << "Ouvrir"
                                << "Enregistrer sous";
        QTest::addRow("C") << "C" << false << "Open"
                           << "Save As";
    }
    void qtTranslationsFollowTheLocale() {
        QFETCH(QString, locale);
        QFETCH(bool, found);
        QFETCH(QString, openTitle);
        QFETCH(QString, saveTitle);
        // Must come first: InstallQtTranslations() is given no locale, only the translator.
        QLocale::setDefault(QLocale(locale));
        QTranslator translator;
        QCOMPARE(kit::InstallQtTranslations(translator), found);
        QFileDialog dialog;
        // A native dialog would bring its own titles, not those from Qt's translations.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        QCOMPARE(dialog.windowTitle(), openTitle);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        QCOMPARE(dialog.windowTitle(), saveTitle);
    }

    // A quit asked for before the loop runs (e.g. from a window's creation) still ends it.
    void terminateBeforeTheLoopEndsIt() {
        // A plain quit() before exec() is forgotten when the loop starts, so the request has to be
        // kept until then.
        Application().Terminate();
        // A deadline only, so that a broken Terminate() fails instead of hanging.
        QTimer::singleShot(60'000, qApp, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec(), 0);
    }
};

QTEST_MAIN(TestApplication)
#include "tst_application.moc"
