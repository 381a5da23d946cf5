// The video window and its picture window: where the picture lies in and out of full screen,
// what a close request and the keyboard do there, and what the picture shows at each size.
#include "Engine.h"
#include "EngineError.h"
#include "ExactPictures.h"
#include "Films.h"
#include "FilterGraph.h"
#include "VideoWindow.h"

#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <memory>

using controls::PictureWindow;
using controls::TVideoWindow;

namespace {

// A window holding a video window bound to a real graph, and one other control that can
// take the keyboard.
struct Host {
    QWidget window;
    media::TFilterGraph* graph = new media::TFilterGraph(&window);
    TVideoWindow* video = new TVideoWindow(&window);
    QLineEdit* edit = new QLineEdit(&window);

    Host() {
        window.resize(400, 300);
        video->setGeometry(0, 0, 320, 240);
        video->setFocusPolicy(Qt::StrongFocus);
        edit->setGeometry(0, 250, 200, 30);
        video->setFilterGraph(graph);
        graph->setActive(true);
    }
    PictureWindow* picture() const { return video->pictureWindow(); }

    // Shows the window and starts a film in it.
    bool play() {
        window.show();
        if (!QTest::qWaitForWindowActive(&window))
            return false;
        graph->renderFile(fixtures::filmPath(fixtures::Film::VideoOnly));
        graph->run();
        return true;
    }
    bool coversScreen() const {
        return picture()->isWindow() && picture()->isVisible() &&
               picture()->geometry() == QGuiApplication::primaryScreen()->geometry();
    }
    bool docked() const {
        return !picture()->isWindow() && picture()->parentWidget() == video &&
               picture()->geometry() == video->rect();
    }
};

// Counts what would show on screen as a window being taken down, moved or put up again.
class ScreenChanges : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        case QEvent::WinIdChange:
        case QEvent::Move:
        case QEvent::Resize:
            ++count;
            break;
        default:
            break;
        }
        return false;
    }
};

// Runs the event loop until something quits it; false when nothing did within the deadline.
bool loopQuitsAfter(const std::function<void()>& action) {
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&timedOut] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    deadline.start(10000);
    QTimer::singleShot(0, action);
    return QCoreApplication::exec() == 0 && !timedOut;
}

} // namespace

class TestVideoWindow : public QObject {
    Q_OBJECT
private slots:
    void readoutText_data();
    void readoutText();
    void initTestCase() { media::InitEngine(nullptr, nullptr); }
    void init() {
        QTest::failOnWarning(
            QRegularExpression(QStringLiteral("^(?!This plugin does not support).*")));
    }

    void pictureIsTheConversionAtItsSize_data();
    void pictureIsTheConversionAtItsSize();
    void pictureGoesWithTheRenderer();
    void applyingTheStateAgainChangesNothing_data();
    void applyingTheStateAgainChangesNothing();
    void closeRequestOnThePictureClosesItsWindow();
    void pictureNeverKeepsTheProgramAlive();
    void leavingGivesTheKeyboardBack_data();
    void leavingGivesTheKeyboardBack();
};

void TestVideoWindow::pictureIsTheConversionAtItsSize_data() {
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<double>("position");
    // The film is 320 x 240; its first frame, and one a position chose.
    for (const double position : {0.0, 2.0}) {
        const QByteArray frame = position == 0 ? "first frame" : "later frame";
        QTest::addRow("%s, 1:1", frame.data()) << QSize(320, 240) << position;
        QTest::addRow("%s, 2x", frame.data()) << QSize(640, 480) << position;
        QTest::addRow("%s, 3x", frame.data()) << QSize(960, 720) << position;
        QTest::addRow("%s, 2x wide, 1x high", frame.data()) << QSize(640, 240) << position;
        QTest::addRow("%s, 2.5x", frame.data()) << QSize(800, 600) << position;
        QTest::addRow("%s, stretched to 5:4", frame.data()) << QSize(400, 320) << position;
        QTest::addRow("%s, half", frame.data()) << QSize(160, 120) << position;
    }
}

// Without X shared memory (here: the offscreen platform) the picture window paints the
// engine's conversion at its own size, pixel for pixel: at a whole multiple the still's
// pixels repeated exactly, at any other size what the engine's filter makes of the frame.
void TestVideoWindow::pictureIsTheConversionAtItsSize() {
    QFETCH(QSize, shown);
    QFETCH(double, position);
    Host host;
    QVERIFY(!host.picture()->paintsOnScreen());
    host.window.resize(shown.expandedTo({400, 300}));
    host.video->resize(shown);
    host.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window));
    host.graph->renderFile(fixtures::filmPath(fixtures::Film::VideoOnly));
    if (position > 0)
        QVERIFY(host.graph->setCurrentPosition(position));
    QTRY_VERIFY(!host.picture()->picture().isNull());
    const QImage still = host.graph->currentFrame();
    QCOMPARE(still.size(), QSize(320, 240));

    // The window's own painting: the position readout lies over it as a child of its own.
    QImage painted(host.picture()->size(), QImage::Format_RGB32);
    host.picture()->render(&painted, {}, {}, QWidget::DrawWindowBackground);
    QCOMPARE(painted.size(), shown);
    QCOMPARE(host.picture()->picture(), painted);
    if (shown.width() % still.width() == 0 && shown.height() % still.height() == 0) {
        if (const auto pixel = fixtures::firstPixelNotRepeated(painted, still))
            QFAIL(qPrintable(
                QStringLiteral("pixel %1,%2 is no copy").arg(pixel->x()).arg(pixel->y())));
        return;
    }
    QImage converted(shown, QImage::Format_RGB32);
    QVERIFY(host.graph->convertCurrentFrameInto(
        {converted.bits(), shown.width(), shown.height(), converted.bytesPerLine()}));
    QCOMPARE(painted, converted);
}

// Full screen, taking the graph down puts the picture window back into the video window:
// nothing covers the screen while no picture is connected. The state stays on, Tab is still
// refused, and the next film's play covers the screen again.
void TestVideoWindow::pictureGoesWithTheRenderer() {
    Host host;
    QVERIFY(host.play());
    host.video->SetFullScreen(true);
    QVERIFY(host.coversScreen());

    host.graph->setActive(false);
    QVERIFY(host.docked());
    QVERIFY(host.video->FullScreen());
    // Without a graph only the value changes.
    host.video->SetFullScreen(false);
    host.video->SetFullScreen(true);
    QVERIFY(host.docked());

    host.graph->setActive(true);
    QVERIFY_THROWS_EXCEPTION(media::EngineError, host.video->SetFullScreen(false));
    QVERIFY(host.video->FullScreen());
    QVERIFY(host.docked());

    host.graph->renderFile(fixtures::filmPath(fixtures::Film::VideoOnly));
    host.graph->run();
    QVERIFY(host.coversScreen());
    host.video->SetFullScreen(false);
    QVERIFY(host.docked());
}

void TestVideoWindow::applyingTheStateAgainChangesNothing_data() {
    QTest::addColumn<bool>("fullScreen");
    QTest::addRow("windowed") << false;
    QTest::addRow("full screen") << true;
}

// Every play applies the full-screen state again; when it already holds, the picture window
// is neither taken down, re-parented, moved nor shown again.
void TestVideoWindow::applyingTheStateAgainChangesNothing() {
    QFETCH(bool, fullScreen);
    Host host;
    QVERIFY(host.play());
    host.video->SetFullScreen(fullScreen);
    host.graph->pause();
    const QWindow* window = host.picture()->window()->windowHandle();

    ScreenChanges changes;
    host.picture()->installEventFilter(&changes);
    host.graph->run();
    QCoreApplication::processEvents();
    QCOMPARE(changes.count, 0);
    QCOMPARE(host.picture()->window()->windowHandle(), window);
    QVERIFY(fullScreen ? host.coversScreen() : host.docked());
    QVERIFY(host.picture()->isVisible());
}

// Full screen the picture is part of its window: a close request on it closes that window.
void TestVideoWindow::closeRequestOnThePictureClosesItsWindow() {
    Host host;
    QVERIFY(host.play());
    host.video->SetFullScreen(true);
    QVERIFY(loopQuitsAfter([&host] { host.picture()->close(); }));
    QVERIFY(!host.window.isVisible());
}

// The full-screen picture is a window of its own, but closing the window that holds the video
// window ends the program all the same, even with nothing there to take the graph down.
void TestVideoWindow::pictureNeverKeepsTheProgramAlive() {
    Host host;
    QVERIFY(host.play());
    host.video->SetFullScreen(true);
    QVERIFY(loopQuitsAfter([&host] { host.window.close(); }));
}

void TestVideoWindow::leavingGivesTheKeyboardBack_data() {
    QTest::addColumn<bool>("editHadIt");
    QTest::addColumn<bool>("byDeactivation");
    QTest::addRow("video window, full screen turned off") << false << false;
    QTest::addRow("other control, full screen turned off") << true << false;
    QTest::addRow("video window, graph taken down") << false << true;
    QTest::addRow("other control, graph taken down") << true << true;
}

// Leaving full screen, the window that holds the video window is active again and the control
// that had the keyboard before has it again.
void TestVideoWindow::leavingGivesTheKeyboardBack() {
    QFETCH(bool, editHadIt);
    QFETCH(bool, byDeactivation);
    Host host;
    QVERIFY(host.play());
    QWidget* control = editHadIt ? static_cast<QWidget*>(host.edit) : host.video;
    control->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), control);

    host.video->SetFullScreen(true);
    QVERIFY(QTest::qWaitForWindowActive(host.picture()));
    QCOMPARE(QApplication::focusWidget(), host.picture());

    if (byDeactivation)
        host.graph->setActive(false);
    else
        host.video->SetFullScreen(false);
    QVERIFY(host.docked());
    QTRY_COMPARE(QApplication::activeWindow(), &host.window);
    QTRY_COMPARE(QApplication::focusWidget(), control);
}

void TestVideoWindow::readoutText_data() {
    QTest::addColumn<qint64>("startNs");
    QTest::addColumn<qint64>("number");
    QTest::addColumn<bool>("exact");
    QTest::addColumn<QString>("text");
    QTest::addRow("first") << qint64(0) << qint64(0) << true << QStringLiteral("0 · 0:00:00.000");
    // Milliseconds are cut, not rounded: a frame at 40.9999 ms still reads 40.
    QTest::addRow("cut to the ms")
        << qint64(40'999'999) << qint64(1) << true << QStringLiteral("1 · 0:00:00.040");
    QTest::addRow("past an hour") << qint64(3'723'004'000'000) << qint64(93075) << true
                                  << QStringLiteral("93075 · 1:02:03.004");
    QTest::addRow("estimate") << qint64(2'000'000'000) << qint64(50) << false
                              << QStringLiteral("≈ 50 · 0:00:02.000");
}

void TestVideoWindow::readoutText() {
    QFETCH(qint64, startNs);
    QFETCH(qint64, number);
    QFETCH(bool, exact);
    QFETCH(QString, text);
    QCOMPARE(controls::PositionReadout::text({startNs, number, exact}), text);
}

QTEST_MAIN(TestVideoWindow)
#include "tst_videowindow.moc"
