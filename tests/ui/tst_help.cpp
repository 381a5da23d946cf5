#include "help.h"

#include "Application.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QtMath>

#include <functional>
#include <memory>

namespace {

// How a loadFailure row spoils the help file.
enum class Setup { Missing, Folder, OverCapacity };

constexpr int modalDeadlineMs = 10000;
constexpr int keyGraceMs = 500;

// Runs whileShown inside ShowModal's loop once the window is active. True when ShowModal
// came back because the window closed; false when the deadline had to close it.
bool showModal(TfmHelp& help, const std::function<void()>& whileShown) {
    bool forcedClosed = false;
    bool returned = false;
    QTimer::singleShot(0, &help, [&] {
        if (QTest::qWaitForWindowActive(&help)) {
            whileShown();
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &help, [&] {
        forcedClosed = true;
        help.hide();
        // Hiding must end the modal loop; if it does not, no later test could run.
        QTimer::singleShot(modalDeadlineMs, &deadline, [&] {
            if (!returned) {
                qFatal("ShowModal did not return after its window was hidden");
            }
        });
    });
    deadline.start(modalDeadlineMs);
    help.ShowModal();
    returned = true;
    return !forcedClosed;
}

} // namespace

Q_DECLARE_METATYPE(Setup)

class TestHelp : public QObject {
    Q_OBJECT

    QTemporaryDir m_folder;
    QStringList m_errorBoxes;

    QString helpFile() const { return m_folder.filePath(QStringLiteral("README.TXT")); }

    void writeHelpFile(const QByteArray& bytes) {
        QFile file(helpFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    static std::unique_ptr<TfmHelp> makeHelp(const QString& path) {
        return kit::CreateForm<TfmHelp>(path);
    }

    static QPlainTextEdit* memoOf(TfmHelp& help) {
        return help.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    }
    static QPushButton* closeButtonOf(TfmHelp& help) {
        return help.findChild<QPushButton*>(QStringLiteral("Button1"));
    }

private slots:
    void initTestCase() { QVERIFY(m_folder.isValid()); }

    void init() {
        // Any warning fails the test, except the offscreen platform's notes on what it lacks.
        QTest::failOnWarning(
            QRegularExpression(QStringLiteral("^(?!This plugin does not support ).*")));
        m_errorBoxes.clear();
        kit::Application().SetErrorBoxHook(
            [this](const QString&, const QString& text) { m_errorBoxes.append(text); });
        QDir(helpFile()).removeRecursively();
        QFile::remove(helpFile());
    }

    void cleanup() { kit::Application().SetErrorBoxHook({}); }

    // Lone CR, lone LF and CR LF each end one line; the text is otherwise taken as it is.
    void lineEnds_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("lines");
        const QStringList three = {"one", "two", "three"};
        QTest::addRow("LF") << QByteArray("one\ntwo\nthree") << three;
        QTest::addRow("CR") << QByteArray("one\rtwo\rthree") << three;
        QTest::addRow("CR LF") << QByteArray("one\r\ntwo\r\nthree") << three;
        QTest::addRow("mixed") << QByteArray("one\r\ntwo\nthree\rfour")
                               << QStringList{"one", "two", "three", "four"};
        QTest::addRow("blank lines kept") << QByteArray("one\r\n\r\ntwo\n\nthree\r\rfour")
                                          << QStringList{"one", "", "two", "", "three", "", "four"};
        QTest::addRow("LF CR is two line ends")
            << QByteArray("one\n\rtwo") << QStringList{"one", "", "two"};
        QTest::addRow("final line end") << QByteArray("one\r\n") << QStringList{"one", ""};
        QTest::addRow("UTF-8") << QByteArray("Lautst\xc3\xa4rke")
                               << QStringList{QStringLiteral("Lautstärke")};
        QTest::addRow("empty file") << QByteArray() << QStringList{""};
    }
    void lineEnds() {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, lines);
        writeHelpFile(bytes);
        const auto help = makeHelp(helpFile());
        help->show(); // the memo is filled when the window is first shown
        QPlainTextEdit* memo = memoOf(*help);
        QCOMPARE(memo->toPlainText().split(QLatin1Char('\n')), lines);
        QCOMPARE(memo->blockCount(), lines.size());
        QCOMPARE(m_errorBoxes, QStringList());
    }

    // Each failure gives one error box; the window is still made, with an empty memo, and
    // opens and closes as usual.
    void loadFailure_data() {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("message"); // %1: the path
        QTest::addRow("missing") << Setup::Missing << "Cannot open file %1.";
        QTest::addRow("a folder") << Setup::Folder << "Cannot open file %1.";
        QTest::addRow("over capacity") << Setup::OverCapacity << "Text exceeds memo capacity.";
    }
    void loadFailure() {
        QFETCH(Setup, setup);
        QFETCH(QString, message);
        if (setup == Setup::Folder) {
            QVERIFY(QDir().mkpath(helpFile()));
        } else if (setup == Setup::OverCapacity) {
            writeHelpFile(QByteArray(TfmHelp::MemoCapacity + 1, 'x'));
        }
        const auto help = makeHelp(helpFile());
        message.replace(QStringLiteral("%1"), helpFile());
        QCOMPARE(m_errorBoxes, QStringList{message});
        QVERIFY(memoOf(*help)->toPlainText().isEmpty());
        QVERIFY(showModal(*help, [&] { closeButtonOf(*help)->click(); }));
    }

    void capacityIsInclusive() {
        writeHelpFile(QByteArray(TfmHelp::MemoCapacity, 'x'));
        const auto help = makeHelp(helpFile());
        QCOMPARE(m_errorBoxes, QStringList());
        help->show();
        QCOMPARE(memoOf(*help)->document()->characterCount() - 1, TfmHelp::MemoCapacity);
    }

    // Keys while the window is shown: which close it and which do not.
    void keys_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("closes");
        const auto none = Qt::KeyboardModifiers();
        QTest::addRow("Space on Close") << "Button1" << int(Qt::Key_Space) << none << true;
        QTest::addRow("Enter on Close") << "Button1" << int(Qt::Key_Return) << none << true;
        QTest::addRow("Alt+C in the text")
            << "Memo1" << int(Qt::Key_C) << Qt::KeyboardModifiers(Qt::AltModifier) << true;
        QTest::addRow("Esc") << "Button1" << int(Qt::Key_Escape) << none << false;
        QTest::addRow("Esc in the text") << "Memo1" << int(Qt::Key_Escape) << none << false;
        QTest::addRow("Enter in the text") << "Memo1" << int(Qt::Key_Return) << none << false;
    }
    void keys() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, closes);
        writeHelpFile("text");
        const auto help = makeHelp(helpFile());
        auto* target = help->findChild<QWidget*>(focus);
        QVERIFY(target);
        bool closedByKey = false;
        QVERIFY(showModal(*help, [&] {
            target->setFocus();
            QTest::keyClick(target, Qt::Key(key), modifiers);
            // An access key clicks after a short animation; a key that must not close gets
            // the same grace period to show that it does not.
            closedByKey = QTest::qWaitFor([&] { return !help->isVisible(); },
                                          closes ? modalDeadlineMs : keyGraceMs);
            if (!closedByKey) {
                closeButtonOf(*help)->click();
            }
        }));
        QCOMPARE(closedByKey, closes);
    }

    // The window keeps its text, the user's edits, its place and size and the focused
    // control between showings, and never reads the file again.
    void keepsStateBetweenShowings() {
        writeHelpFile("first line\nsecond line\n");
        const auto help = makeHelp(helpFile());
        writeHelpFile("changed on disk\n");
        QPlainTextEdit* memo = memoOf(*help);
        QPushButton* button = closeButtonOf(*help);

        QWidget* firstFocus = nullptr;
        QWidget* focusAfterTab = nullptr;
        const QRect moved(120, 90, 600, 380);
        QVERIFY(showModal(*help, [&] {
            firstFocus = QApplication::focusWidget();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            focusAfterTab = QApplication::focusWidget();
            QTest::keyClicks(memo, "typed ");
            help->setGeometry(moved);
            QTest::keyClick(memo, Qt::Key_C, Qt::AltModifier);
        }));
        QCOMPARE(firstFocus, button);
        QCOMPARE(focusAfterTab, memo);

        QWidget* secondFocus = nullptr;
        QWidget* focusAfterSecondTab = nullptr;
        QRect secondGeometry;
        QVERIFY(showModal(*help, [&] {
            secondFocus = QApplication::focusWidget();
            secondGeometry = help->geometry();
            QTest::keyClick(secondFocus, Qt::Key_Tab);
            focusAfterSecondTab = QApplication::focusWidget();
            help->windowHandle()->close(); // the title bar's close button
        }));
        QCOMPARE(secondFocus, memo);
        QCOMPARE(focusAfterSecondTab, button);
        // The typed text is there, no tab was typed, and the file's new content is not.
        QCOMPARE(memo->toPlainText(), QStringLiteral("typed first line\nsecond line\n"));
        QCOMPARE(secondGeometry, moved);
    }

    // Panel1 keeps its 33 pixels at the bottom, Panel2 and the memo take the rest.
    void layout_data() {
        QTest::addColumn<QSize>("client");
        QTest::addRow("as designed") << QSize();
        QTest::addRow("resized") << QSize(700, 300);
    }
    void layout() {
        QFETCH(QSize, client);
        writeHelpFile("text");
        const auto help = makeHelp(helpFile());
        if (client.isValid()) {
            help->resize(client);
        } else {
            client = QSize(507, 452);
        }
        help->show();
        QVERIFY(QTest::qWaitForWindowExposed(help.get()));

        QCOMPARE(help->size(), client);
        QCOMPARE(help->windowTitle(), QStringLiteral("Help"));
        QCOMPARE(help->frameGeometry().topLeft(), QPoint(35, 139));
        const int panel2Height = client.height() - 33;
        QCOMPARE(help->Panel2->geometry(), QRect(0, 0, client.width(), panel2Height));
        QCOMPARE(help->Panel1->geometry(), QRect(0, panel2Height, client.width(), 33));
        QCOMPARE(help->Button1->geometry(), QRect(4, 4, 75, 25));
        QCOMPARE(help->Button1->font().pointSize(), 8); // the window's font
        QCOMPARE(help->Memo1->geometry(), help->Panel2->rect());
        help->hide();
    }

    // The program's own help text is written to the memo's width at the window's design size:
    // no line runs past the right edge, in the font the memo shows it in.
    void programHelpTextFitsTheMemo() {
        const auto help = makeHelp(QStringLiteral(FRAMELUX_SOURCE_DIR "/app/README.TXT"));
        QCOMPARE(m_errorBoxes, QStringList());
        help->show();
        QVERIFY(QTest::qWaitForWindowExposed(help.get()));
        QCOMPARE(help->size(), QSize(507, 452));
        QPlainTextEdit* memo = memoOf(*help);
        const QStringList lines = memo->toPlainText().split(QLatin1Char('\n'));
        QVERIFY(lines.size() > 10);
        // The document keeps its margin on both sides of its widest line before it scrolls.
        const int visible =
            memo->viewport()->width() - 2 * qCeil(memo->document()->documentMargin());
        const QFontMetrics metrics(memo->font());
        QStringList tooWide;
        for (const QString& line : lines) {
            const int width = metrics.horizontalAdvance(line);
            if (width > visible) {
                tooWide << QStringLiteral("%1 px: %2").arg(width).arg(line);
            }
        }
        QVERIFY2(tooWide.isEmpty(), qPrintable(QStringLiteral("%1 px visible in %2:\n%3")
                                                   .arg(visible)
                                                   .arg(QFontInfo(memo->font()).family(),
                                                        tooWide.join(QLatin1Char('\n')))));
        help->hide();
    }

    // A fixed-pitch 9-point font, and long lines are scrolled to rather than wrapped.
    void memoShowsTextAsWritten() {
        writeHelpFile(QByteArray(400, 'w') + "\nshort\n");
        const auto help = makeHelp(helpFile());
        help->show();
        QVERIFY(QTest::qWaitForWindowExposed(help.get()));
        QPlainTextEdit* memo = memoOf(*help);
        // QFontInfo::fixedPitch() says false for some monospace fonts (Noto Sans Mono).
        const QFontMetrics metrics(memo->font());
        QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')),
                 metrics.horizontalAdvance(QLatin1Char('W')));
        QCOMPARE(memo->font().pointSize(), 9);
        QCOMPARE(memo->document()->lineCount(), 3);
        QVERIFY(memo->horizontalScrollBar()->maximum() > 0);
        help->hide();
    }
};

QTEST_MAIN(TestHelp)
#include "tst_help.moc"
