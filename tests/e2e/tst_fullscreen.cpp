// Full screen in the real program on a real X server, with and without a window manager:
// the picture never strands the user, and it is scaled smoothly but zoomed exactly.
#include "Desktop.h"
#include "ExactPictures.h"
#include "Films.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace desktop;
using fixtures::Film;
using fixtures::filmPath;

namespace {

// Heights of the bands below the video area: slider, toolbar, status bar.
constexpr int kBandsHeight = 25 + 26 + 19;

// The picture window's title.
const QString kPicture = QStringLiteral("VideoWindow");

// The full-screen picture window is up, over the whole screen.
bool pictureCoversScreen(const QString& picture) {
    return !picture.isEmpty() && windowGeometry(picture) == QRect(QPoint(0, 0), screenSize()) &&
           mapState(picture) == QStringLiteral("IsViewable");
}

// Status panel 0 (the state word) as the main window shows it.
QImage statePanel(const QString& window) {
    const QImage shot = screenshot(window);
    return shot.copy(0, shot.height() - 19, 100, 19);
}

QImage videoArea(const QString& window) {
    const QImage shot = screenshot(window);
    return shot.copy(0, 0, shot.width(), shot.height() - kBandsHeight);
}

// How often, along the given rows, a pixel differs from its left neighbour inside a run that
// nearest-neighbour scaling by `factor` would fill with copies of one pixel.
int changesInsideRuns(const QImage& image, int factor, const QList<int>& rows) {
    int changes = 0;
    for (const int y : rows) {
        for (int x = 1; x < image.width(); ++x) {
            if (x % factor != 0 && image.pixel(x, y) != image.pixel(x - 1, y))
                ++changes;
        }
    }
    return changes;
}

} // namespace

class TestFullScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (run under xvfb-run)");
        // Made before any program starts, so that no test waits for GStreamer to make them.
        for (const Film film : {Film::FrameIndex, Film::AudioOnly})
            filmPath(film);
    }

    void filmsWithoutPictureLeaveTheScreenFree();
    void closeRequestEndsTheProgram_data();
    void closeRequestEndsTheProgram();
    void playingAgainRemapsNothing();
    void leavingGivesTheKeyboardBack_data();
    void leavingGivesTheKeyboardBack();
    void zoomIsExactAndStretchIsSmooth();
    void singlePictureKeysStepThePicture();

private:
    // Starts the program (under a window manager when one runs), opens the index film and
    // turns full screen on; returns the main window and the full-screen picture window, which
    // has the keyboard.
    void startInFullScreen(QProcess& framelux, QString& window, QString& picture);
    // The program started and the index film opened through its dialog; its main window, or
    // nothing.
    QString launchWithFilm(QProcess& framelux);
    QTemporaryDir m_tmp;
};

QString TestFullScreen::launchWithFilm(QProcess& framelux) {
    const QString window = launch(framelux);
    if (window.isEmpty() || !openFile(window, filmPath(Film::FrameIndex)) || !eventually([] {
            return !findWindow(QStringLiteral("Framelux \\(frame-index-v1.avi\\)")).isEmpty();
        }))
        return {};
    return window;
}

void TestFullScreen::startInFullScreen(QProcess& framelux, QString& window, QString& picture) {
    window = launchWithFilm(framelux);
    QVERIFY(!window.isEmpty());
    sendKey(window, QStringLiteral("Tab"));
    QVERIFY(eventually([&] { return !(picture = findWindow(kPicture)).isEmpty(); }));
    QVERIFY(eventually([&] { return pictureCoversScreen(picture); }));
    QVERIFY(eventually([&] { return focusedWindow() == picture; }));
}

void TestFullScreen::filmsWithoutPictureLeaveTheScreenFree() {
    WindowManager wm;
    QVERIFY(wm.start());
    QProcess framelux;
    QString window, picture;
    startInFullScreen(framelux, window, picture);
    if (QTest::currentTestFailed())
        return;

    // A file that is not there, then one with sound only: each ends in an error box, and no
    // window is left over the screen. Full screen stays on: Tab is refused with the engine's
    // error (turning it off would not be), and the next film comes up full screen.
    for (const QString& file :
         {m_tmp.filePath(QStringLiteral("missing.avi")), filmPath(Film::AudioOnly)}) {
        QVERIFY2(openFile(window, file), qPrintable(file));
        QVERIFY(eventually([&] { return !errorBox().isEmpty(); }));
        QVERIFY2(coveringWindows().isEmpty(), qPrintable(file));
        QVERIFY(dismissErrorBox());

        QVERIFY(bringUp(window));
        typeKey(QStringLiteral("Tab"));
        QVERIFY(eventually([&] { return !errorBox().isEmpty(); }));
        QVERIFY2(coveringWindows().isEmpty(), qPrintable(file));
        QVERIFY(dismissErrorBox());
    }

    QVERIFY(openFile(window, filmPath(Film::FrameIndex)));
    QVERIFY(eventually([&] { return pictureCoversScreen(picture = findWindow(kPicture)); }));
    QVERIFY(errorBox().isEmpty());

    sendKey(window, QStringLiteral("alt+x"));
    QVERIFY(endsWithZero(framelux));
}

void TestFullScreen::closeRequestEndsTheProgram_data() {
    QTest::addColumn<bool>("onPicture");
    QTest::addRow("main window closed by the window manager") << false;
    QTest::addRow("Alt+F4 on the full-screen picture") << true;
}

// The picture window is part of the main window: closing either ends the program, and the
// picture never keeps it alive.
void TestFullScreen::closeRequestEndsTheProgram() {
    QFETCH(bool, onPicture);
    WindowManager wm;
    QVERIFY(wm.start());
    QProcess framelux;
    QString window, picture;
    startInFullScreen(framelux, window, picture);
    if (QTest::currentTestFailed())
        return;

    if (onPicture) {
        QVERIFY(bringUp(picture));
        typeKey(QStringLiteral("alt+F4"));
    } else {
        run(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-c"), window});
    }
    QVERIFY(endsWithZero(framelux));
}

// Play from pause applies the full-screen state again; it already holds, so the picture
// window must stay as it is: the same X window, mapped, and never unmapped or re-parented.
void TestFullScreen::playingAgainRemapsNothing() {
    QProcess framelux;
    QString window, picture;
    startInFullScreen(framelux, window, picture);
    if (QTest::currentTestFailed())
        return;
    typeKey(QStringLiteral("space")); // pause

    QProcess xev;
    xev.start(QStringLiteral("xev"),
              {QStringLiteral("-id"), picture, QStringLiteral("-event"),
               QStringLiteral("structure"), QStringLiteral("-event"), QStringLiteral("property")});
    QVERIFY(xev.waitForStarted());
    QByteArray seen;
    // xev reports each change of a property of ours: the first says it listens, a later one
    // that all it saw before has been read.
    const auto reported = [&](qsizetype changes) {
        run(QStringLiteral("xprop"),
            {QStringLiteral("-id"), picture, QStringLiteral("-f"), QStringLiteral("_FRAMELUX_E2E"),
             QStringLiteral("8s"), QStringLiteral("-set"), QStringLiteral("_FRAMELUX_E2E"),
             QString::number(changes)});
        seen += xev.readAllStandardOutput();
        return seen.count("PropertyNotify") >= changes;
    };
    QVERIFY(eventually([&] { return reported(1); }));

    typeKey(QStringLiteral("space")); // play
    // Keys are handled in order: once the zoom has resized the main window, play has run.
    typeKey(QStringLiteral("ctrl+2"));
    QVERIFY(eventually(
        [&] { return windowGeometry(window).size() == QSize(640, 480 + kBandsHeight); }));
    const qsizetype probes = seen.count("PropertyNotify");
    QVERIFY(eventually([&] { return reported(probes + 1); }));
    xev.kill();
    xev.waitForFinished();

    QCOMPARE(findWindow(kPicture), picture);
    QCOMPARE(mapState(picture), QStringLiteral("IsViewable"));
    for (const char* change : {"UnmapNotify", "MapNotify", "ReparentNotify", "DestroyNotify"})
        QVERIFY2(!seen.contains(change), seen.constData());

    sendKey(window, QStringLiteral("alt+x"));
    QVERIFY(endsWithZero(framelux));
}

void TestFullScreen::leavingGivesTheKeyboardBack_data() {
    QTest::addColumn<bool>("withWindowManager");
    QTest::addRow("no window manager") << false;
    QTest::addRow("window manager") << true;
}

void TestFullScreen::leavingGivesTheKeyboardBack() {
    QFETCH(bool, withWindowManager);
    WindowManager wm;
    if (withWindowManager)
        QVERIFY(wm.start());
    QProcess framelux;
    QString window, picture;
    startInFullScreen(framelux, window, picture);
    if (QTest::currentTestFailed())
        return;

    // The pointer rests away from the main window: without a window manager the keys would
    // otherwise follow it there.
    const QSize screen = screenSize();
    xdotool({QStringLiteral("mousemove"), QString::number(screen.width() - 1),
             QString::number(screen.height() - 1)});
    typeKey(QStringLiteral("Tab"));
    QVERIFY(eventually([&] { return coveringWindows().isEmpty(); }));
    QVERIFY(eventually([&] { return xdotool({QStringLiteral("getwindowfocus")}) == window; }));

    const QImage playing = statePanel(window);
    typeKey(QStringLiteral("space"));
    QVERIFY(eventually([&] { return statePanel(window) != playing; })); // "Play" became "Pause"

    sendKey(window, QStringLiteral("alt+x"));
    QVERIFY(endsWithZero(framelux));
}

// A zoom shows each pixel as an exact square of copies; full screen stretches the 4:3 film to
// the screen's other proportions, filtered, with no blocks of copied pixels.
void TestFullScreen::zoomIsExactAndStretchIsSmooth() {
    // The film's columns then map to runs of equal width, its rows do not.
    const QSize screen = screenSize();
    if (screen.width() % 320 != 0 || screen.height() % 240 == 0)
        QSKIP("needs a screen as wide as a whole multiple of 320 pixels and of other proportions "
              "than 4:3 (scripts/test.sh runs Xvfb at 1280x1024)");
    QProcess framelux;
    const QString window = launchWithFilm(framelux);
    QVERIFY(!window.isEmpty());
    sendKey(window, QStringLiteral("space")); // pause: every picture below is the same frame
    const QImage native = steadyPicture([&window] { return videoArea(window); });
    QCOMPARE(native.size(), QSize(320, 240));
    const int index = fixtures::frameIndexOf(native);
    QVERIFY(index >= 0);

    sendKey(window, QStringLiteral("ctrl+2"));
    QVERIFY(eventually(
        [&] { return windowGeometry(window).size() == QSize(640, 480 + kBandsHeight); }));
    const QImage zoomed = steadyPicture([&window] { return videoArea(window); });
    QCOMPARE(zoomed.size(), QSize(640, 480));
    // Paused, the readout lies over a corner of each, at its own size.
    const QImage zoomedPicture = fixtures::withoutReadoutCorner(zoomed);
    const QImage nativePicture = fixtures::withoutReadoutCorner(native);
    for (int y = 0; y < zoomed.height(); ++y) {
        for (int x = 0; x < zoomed.width(); ++x) {
            if (zoomedPicture.pixel(x, y) != nativePicture.pixel(x / 2, y / 2))
                QFAIL(qPrintable(QStringLiteral("zoomed pixel %1,%2 is no copy").arg(x).arg(y)));
        }
    }

    sendKey(window, QStringLiteral("Tab"));
    QVERIFY(eventually([&] { return pictureCoversScreen(findWindow(kPicture)); }));
    const QImage full = steadyPicture([] { return screenshot(QStringLiteral("root")); });
    QCOMPARE(full.size(), screen);
    QCOMPARE(fixtures::frameIndexOf(full), index);
    // Rows through the index bits and through the guards below them, where black meets white.
    const QList<int> rows{screen.height() / 4, screen.height() * 13 / 16};
    QVERIFY2(changesInsideRuns(full, screen.width() / 320, rows) >= 2 * rows.size(),
             "the stretched picture is made of copied pixels");

    sendKey(window, QStringLiteral("alt+x"));
    QVERIFY(endsWithZero(framelux));
}

// The single-picture keys as a person presses them, on the X server: each press shows the
// next or previous picture by the index painted in it, windowed and in full screen.
void TestFullScreen::singlePictureKeysStepThePicture() {
    QProcess framelux;
    const QString window = launchWithFilm(framelux);
    QVERIFY(!window.isEmpty());
    auto shownIndex = [&window] {
        return fixtures::frameIndexOf(steadyPicture([&window] { return videoArea(window); }));
    };
    sendKey(window, QStringLiteral("period")); // pauses, then one picture on
    int index = shownIndex();
    QVERIFY(index > 0);
    const struct {
        const char* keys;
        int by;
    } presses[] = {{"period", 1},      {"period", 1},      {"comma", -1},
                   {"shift+Right", 1}, {"shift+Left", -1}, {"shift+Left", -1}};
    for (const auto& press : presses) {
        sendKey(window, QLatin1String(press.keys));
        index += press.by;
        QVERIFY(eventually([&] { return shownIndex() == index; }));
    }
    sendKey(window, QStringLiteral("Tab"));
    QVERIFY(eventually([&] { return pictureCoversScreen(findWindow(kPicture)); }));
    sendKey(findWindow(kPicture), QStringLiteral("period"));
    ++index;
    QVERIFY(eventually([&] {
        return fixtures::frameIndexOf(
                   steadyPicture([] { return screenshot(QStringLiteral("root")); })) == index;
    }));
    sendKey(window, QStringLiteral("alt+x"));
    QVERIFY(endsWithZero(framelux));
}

QTEST_GUILESS_MAIN(TestFullScreen)
#include "tst_fullscreen.moc"
