// The real program on a real X server: it starts, opens a film through the real file dialog,
// zooms, saves a still through the real save dialog and quits on Alt+X.
#include "Films.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

QString xdotool(const QStringList& arguments) {
    return run(QStringLiteral("xdotool"), arguments);
}

// The X window id of the visible window whose title is exactly the given one.
QString findWindow(const QString& title) {
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                QLatin1Char('^') + title + QLatin1Char('$')})
        .section(QLatin1Char('\n'), 0, 0);
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (run under xvfb-run)");
    }
    void startsAndQuitsOnAltX();
    void opensZoomsAndSavesAStill();

private:
    // Starts the program and finds its main window.
    void launch(QProcess& framelux, QString& window);
};

void TestProgram::launch(QProcess& framelux, QString& window) {
    framelux.setProcessChannelMode(QProcess::ForwardedChannels);
    framelux.start(qEnvironmentVariable("FRAMELUX_BINARY"), {});
    QVERIFY(framelux.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!(window = findWindow(QStringLiteral("Framelux"))).isEmpty(), 60000);
}

namespace {

// The open file dialog: the platform's default titles, as we set none.
QString fileDialog() {
    return findWindow(QStringLiteral("(Open|Save As)"));
}

bool dialogOpen() {
    return !fileDialog().isEmpty();
}

// Waits for a file dialog and gives it the keyboard, so that typed keys reach it and not
// the main window (whose shortcuts would take them).
bool focusFileDialog() {
    QString dialog;
    if (!QTest::qWaitFor([&dialog] { return !(dialog = fileDialog()).isEmpty(); }, 60000))
        return false;
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog});
    return true;
}

// Clicks a toolbar button by its x within the toolbar: the toolbar band starts 25 rows below
// the video area, and its items after a 2 + 9 pixel edge and grip.
void clickToolbar(const QString& window, int videoHeight, int buttonX) {
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window,
             QString::number(11 + buttonX + 11), QString::number(videoHeight + 25 + 2 + 11)});
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
}
} // namespace

void TestProgram::startsAndQuitsOnAltX() {
    QProcess framelux;
    QString window;
    launch(framelux, window);
    if (QTest::currentTestFailed())
        return;
    const QString geometry =
        run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
    QVERIFY2(geometry.contains(QStringLiteral("368x330")), qPrintable(geometry));
    run(QStringLiteral("xdotool"),
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    run(QStringLiteral("xdotool"),
        {QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("alt+x")});
    QVERIFY(framelux.waitForFinished(60000));
    QCOMPARE(framelux.exitStatus(), QProcess::NormalExit);
    QCOMPARE(framelux.exitCode(), 0);
}

void TestProgram::opensZoomsAndSavesAStill() {
    const QString film = fixtures::filmPath(fixtures::Film::Red);
    const QString still = film.left(film.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".jpg");
    QFile::remove(still);

    QProcess framelux;
    QString window;
    launch(framelux, window);
    if (QTest::currentTestFailed())
        return;

    clickToolbar(window, 260, 167); // btnOpen
    QVERIFY(focusFileDialog());
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), film});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(!findWindow(QStringLiteral("Framelux \\(red-v1.avi\\)")).isEmpty(),
                             60000);

    QTRY_VERIFY_WITH_TIMEOUT(!dialogOpen(), 60000);
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("ctrl+2")});
    QTRY_VERIFY_WITH_TIMEOUT(
        xdotool({QStringLiteral("getwindowgeometry"), window}).contains(QStringLiteral("640x550")),
        60000);

    clickToolbar(window, 480, 190); // btnSave: the dialog proposes the film's path with ".jpg"
    QVERIFY(focusFileDialog());
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(still), 60000);
    const QImage saved(still);
    QCOMPARE(saved.size(), QSize(320, 240));
    QVERIFY(saved.pixelColor(160, 120).red() > 200);

    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("alt+x")});
    QVERIFY(framelux.waitForFinished(60000));
    QCOMPARE(framelux.exitCode(), 0);
    QFile::remove(still);
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
