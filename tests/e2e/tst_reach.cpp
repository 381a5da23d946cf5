// The controls stay in reach on a real X server of 1920 x 1080, with and without a window
// manager: a film as large as the screen, and one narrower than the toolbar, leave every toolbar
// button on the screen, and the rightmost ones (save and help) answer a click.
#include "Desktop.h"
#include "Films.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

using namespace desktop;
using fixtures::Film;
using fixtures::filmPath;

namespace {

// The toolbar's buttons, by their x within the toolbar.
constexpr int kButtons[] = {0, 23, 46, 69, 92, 115, 138, 167, 190, 219};
constexpr int kSave = 190;
constexpr int kHelp = 219;

// An X server of our own, of a size the test chooses, in place of the one the test runs on
// while it lives: the programs this test starts (the player, xdotool, openbox) go to it.
class OwnScreen {
public:
    OwnScreen() = default;
    OwnScreen(const OwnScreen&) = delete;
    OwnScreen& operator=(const OwnScreen&) = delete;
    ~OwnScreen() {
        if (m_started)
            qputenv("DISPLAY", m_previous);
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(10000))
            m_server.kill();
        m_server.waitForFinished(10000);
    }

    // Starts it and makes it the display; false, with the reason, when it does not come up.
    bool start(QSize size) {
        // The server picks a free display and writes its number to us.
        m_server.start(
            QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
             QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
             QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        QByteArray number;
        if (!m_server.waitForStarted() || !QTest::qWaitFor(
                                              [&] {
                                                  number += m_server.readAllStandardOutput();
                                                  return number.contains('\n');
                                              },
                                              30000)) {
            qWarning().noquote() << "Xvfb did not start:" << m_server.readAllStandardError();
            return false;
        }
        m_previous = qgetenv("DISPLAY");
        m_started = true;
        qputenv("DISPLAY", ":" + number.trimmed());
        return true;
    }

private:
    QProcess m_server;
    QByteArray m_previous;
    bool m_started = false;
};

// Where a window's client area lies on the screen, as the X server has it. (xdotool's
// getwindowgeometry adds the offset within a window manager's frame once more.)
QRect placeOnScreen(const QString& window) {
    static const QRegularExpression pattern(
        QStringLiteral("Absolute upper-left X:\\s+(-?\\d+).*Absolute upper-left "
                       "Y:\\s+(-?\\d+).*Width:\\s+(\\d+)"
                       ".*Height:\\s+(\\d+)"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto match =
        pattern.match(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}));
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt(),
            match.captured(4).toInt()};
}

// The window manager's frame around a window's client area; none without one.
QMargins frameExtents(const QString& window) {
    static const QRegularExpression pattern(
        QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")); // left, right, top, bottom
    const auto match =
        pattern.match(run(QStringLiteral("xprop"),
                          {QStringLiteral("-id"), window, QStringLiteral("_NET_FRAME_EXTENTS")}));
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toInt(), match.captured(3).toInt(), match.captured(2).toInt(),
            match.captured(4).toInt()};
}

// Where a toolbar button's centre lies on the screen: the toolbar band lies 25 rows below the
// video area, above the 19 of the status bar, and its items start after a 2 + 9 pixel edge and
// grip.
QPoint buttonCentre(const QRect& window, int buttonX) {
    return window.topLeft() + QPoint(11 + buttonX + 11, window.height() - 70 + 25 + 2 + 11);
}

bool allButtonsOnScreen(const QRect& window, const QRect& screen) {
    return std::all_of(std::begin(kButtons), std::end(kButtons),
                       [&](int x) { return screen.contains(buttonCentre(window, x)); });
}

bool isRed(QRgb pixel) {
    return qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
}

bool isGreen(QRgb pixel) {
    return qGreen(pixel) > 200 && qRed(pixel) < 60 && qBlue(pixel) < 60;
}

// The picture lies where it should in the video area: the index pattern's bottom band starts
// with its red marker at the picture's left edge and ends in green at its right edge, with
// black beside it where the picture is narrower than the area.
bool pictureSpans(const QString& window, int left, int right) {
    const QImage shot = screenshot(window);
    if (shot.height() <= 70 + 4)
        return false;
    const int y = shot.height() - 70 - 4;
    const bool blackBeside =
        left == 0 || (qGray(shot.pixel(left - 2, y)) < 30 && qGray(shot.pixel(right + 2, y)) < 30);
    return isRed(shot.pixel(left + 2, y)) && isGreen(shot.pixel(right - 2, y)) && blackBeside;
}

} // namespace

class TestReach : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void everyButtonInReach_data();
    void everyButtonInReach();

private:
    std::unique_ptr<OwnScreen> m_screen;
};

void TestReach::initTestCase() {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs Xvfb and xdotool");
    // Made before the program starts, so that no wait includes GStreamer making them.
    for (const Film film : {Film::FullHd, Film::Small160x120})
        filmPath(film);
    m_screen = std::make_unique<OwnScreen>();
    QVERIFY(m_screen->start(QSize(1920, 1080)));
    QVERIFY(eventually([] { return screenSize() == QSize(1920, 1080); }));
}

void TestReach::everyButtonInReach_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("withWindowManager");
    QTest::addColumn<int>("width"); // the film's; 0 for one as wide as the window
    const QString fullHd = QStringLiteral("Framelux \\(full-hd-v1.mp4\\)");
    const QString small = QStringLiteral("Framelux \\(small-160x120-v1.avi\\)");
    QTest::addRow("1920x1080, no window manager") << Film::FullHd << fullHd << false << 0;
    QTest::addRow("1920x1080, window manager") << Film::FullHd << fullHd << true << 0;
    QTest::addRow("160x120, no window manager") << Film::Small160x120 << small << false << 160;
    QTest::addRow("160x120, window manager") << Film::Small160x120 << small << true << 160;
}

void TestReach::everyButtonInReach() {
    QFETCH(Film, film);
    QFETCH(QString, title);
    QFETCH(bool, withWindowManager);
    QFETCH(int, width);
    WindowManager wm;
    if (withWindowManager)
        QVERIFY(wm.start());
    QProcess framelux;
    const QString window = launch(framelux);
    QVERIFY(!window.isEmpty());
    const QRect screen(QPoint(0, 0), screenSize());

    QVERIFY(openFile(window, filmPath(film)));
    QVERIFY(eventually([&] { return !findWindow(title).isEmpty(); }));
    // The open's zoom has sized the window once it has left its first size.
    QVERIFY(eventually([&] { return windowGeometry(window).size() != QSize(368, 330); }));
    QVERIFY2(eventually([&] { return allButtonsOnScreen(placeOnScreen(window), screen); }),
             qPrintable(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window})));
    const QRect placed = placeOnScreen(window);
    qInfo().noquote() << "window" << placed.x() << placed.y() << placed.width() << "x"
                      << placed.height();
    // The window manager's frame, title bar included, is on the screen too.
    QCOMPARE(frameExtents(window).isNull(), !withWindowManager);
    QVERIFY(screen.contains(placed.marginsAdded(frameExtents(window))));
    QVERIFY(placed.width() >= 11 + kHelp + 23 + 2); // the whole toolbar
    const int left = width == 0 ? 0 : (placed.width() - width) / 2;
    const int right = width == 0 ? placed.width() - 1 : left + width - 1;
    QVERIFY(eventually([&] { return pictureSpans(window, left, right); }));

    // Clickable: the save button's dialog, and the help button's window, come up.
    QVERIFY(bringUp(window));
    clickToolbar(window, kSave);
    QVERIFY(focusFileDialog());
    typeKey(QStringLiteral("Escape"));
    QVERIFY(eventually([] { return fileDialog().isEmpty(); }));

    QVERIFY(bringUp(window));
    clickToolbar(window, kHelp);
    QString help;
    QVERIFY(eventually([&] { return !(help = findWindow(QStringLiteral("Help"))).isEmpty(); }));
    QVERIFY(bringUp(help));
    typeKey(QStringLiteral("alt+c"));
    QVERIFY(eventually([] { return findWindow(QStringLiteral("Help")).isEmpty(); }));

    sendKey(window, QStringLiteral("alt+x"));
    QVERIFY(endsWithZero(framelux));
}

QTEST_GUILESS_MAIN(TestReach)
#include "tst_reach.moc"
