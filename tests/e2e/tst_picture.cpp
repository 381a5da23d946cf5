// What the picture window shows on a real X server: through X shared memory where the display
// is local (a Unix socket), through Qt's backing store where the server is reached over TCP as
// a remote one is. Both show the same pixels, at the film's size, zoomed and full screen, on
// the first frame and a later one: at the film's size the decoder's own frame, zoomed by 2
// each of its pixels four times; an expose shows the picture again without converting it.
#include "Desktop.h"
#include "ExactPictures.h"
#include "Films.h"

#include <QColorSpace>
#include <QImage>
#include <QProcess>
#include <QtTest>

#include <cmath>
#include <utility>

using namespace desktop;
using fixtures::Film;
using fixtures::filmPath;

namespace {

constexpr int kBandsHeight = 25 + 26 + 19;

QImage videoArea(const QString& window) {
    const QImage shot = screenshot(window);
    return shot.isNull() ? shot : shot.copy(0, 0, shot.width(), shot.height() - kBandsHeight);
}

// Each pixel of `picture` `times` times across and down.
QImage repeated(const QImage& picture, int times) {
    QImage out(picture.size() * times, QImage::Format_RGB32);
    out.setColorSpace(picture.colorSpace()); // the screenshot's, which equality compares too
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x)
            out.setPixel(x, y, picture.pixel(x / times, y / times));
    }
    return out;
}

// An X server of the tests' own that also listens on TCP, so that the program can reach it as
// it would reach a remote one. Ended with the test.
class TcpServer {
public:
    TcpServer() = default;
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    ~TcpServer() {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(10000);
    }

    // Starts it at the screen size of the display the tests run on; its display name over TCP,
    // empty when it does not start.
    QString start(QSize screen) {
        m_process.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"),
                         QStringLiteral("-listen"), QStringLiteral("tcp"),
                         QStringLiteral("-noreset"), QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height())});
        QByteArray number;
        if (!QTest::qWaitFor(
                [&] {
                    number += m_process.readAllStandardOutput();
                    return number.contains('\n') || m_process.state() == QProcess::NotRunning;
                },
                30000) ||
            !number.contains('\n'))
            return {};
        return QStringLiteral("127.0.0.1:") + QString::fromLatin1(number.trimmed());
    }

private:
    QProcess m_process;
};

// The pictures one run of the program showed.
struct Shown {
    QImage first;      // the first frame at the film's size
    QImage later;      // a later one (a step on from the start)
    QImage zoomed;     // the later one at 2x
    QImage fullScreen; // and over the whole screen
    QString log;       // what the program said of its painting
};

} // namespace

class TestPicture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (run under xvfb-run)");
        filmPath(Film::FrameIndex);
    }
    void bothPaintersShowTheSamePixels();

private:
    // At the film's size the decoder's frames, differing by rounding alone; zoomed by 2 the
    // later one's pixels, each repeated exactly.
    static void checkExact(const Shown& shown);
    // Starts the program on the current display, opens the index film, pauses and walks it,
    // zooms and turns full screen, taking a picture at each step; checks on the way that an
    // expose repaints the picture without a conversion.
    void showFilm(Shown& shown);
};

void TestPicture::showFilm(Shown& shown) {
    QProcess framelux;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("framelux.picture.debug=true"));
    framelux.setProcessEnvironment(environment);
    framelux.setProcessChannelMode(QProcess::MergedChannels);
    framelux.start(qEnvironmentVariable("FRAMELUX_BINARY"), {});
    QVERIFY(framelux.waitForStarted());
    QString window;
    QVERIFY(
        eventually([&] { return !(window = findWindow(QStringLiteral("Framelux"))).isEmpty(); }));
    QVERIFY(openFile(window, filmPath(Film::FrameIndex)));
    QVERIFY(eventually([&] {
        return !findWindow(QStringLiteral("Framelux \\(frame-index-v1.avi\\)")).isEmpty();
    }));
    const auto capture = [&window] {
        return videoArea(window);
    };

    sendKey(window, QStringLiteral("space"));  // pause
    sendKey(window, QStringLiteral("ctrl+b")); // the first frame
    QVERIFY(eventually([&] { return fixtures::frameIndexOf(capture()) == 0; }));
    shown.first = steadyPicture(capture);
    QCOMPARE(shown.first.size(), QSize(320, 240));

    sendKey(window, QStringLiteral("Right")); // 0.1 s on, twice: frame 5
    sendKey(window, QStringLiteral("Right"));
    QVERIFY(eventually([&] { return fixtures::frameIndexOf(capture()) == 5; }));
    shown.later = steadyPicture(capture);

    // Covered and uncovered: the picture comes back from the memory it lies in. Each
    // conversion is logged before its picture is painted, so all are read by now.
    const QString shownSize = QStringLiteral("converted at QSize(320, 240)");
    framelux.waitForReadyRead(100);
    const qsizetype conversions = (shown.log += framelux.readAll()).count(shownSize);
    QProcess cover;
    cover.start(QStringLiteral("xmessage"),
                {QStringLiteral("-geometry"), QStringLiteral("200x150+40+40"),
                 QStringLiteral("covering the picture")});
    QVERIFY(cover.waitForStarted());
    QVERIFY(eventually([&] { return capture() != shown.later; }));
    cover.kill();
    cover.waitForFinished();
    QVERIFY(eventually([&] { return capture() == shown.later; }));

    sendKey(window, QStringLiteral("ctrl+2"));
    QVERIFY(eventually(
        [&] { return windowGeometry(window).size() == QSize(640, 480 + kBandsHeight); }));
    shown.zoomed = steadyPicture(capture);
    QCOMPARE(shown.zoomed.size(), QSize(640, 480));
    // The zoom's conversion is logged after anything the expose did.
    QVERIFY(eventually([&] {
        framelux.waitForReadyRead(100);
        return (shown.log += framelux.readAll()).contains(QStringLiteral("QSize(640, 480)"));
    }));
    QCOMPARE(shown.log.count(shownSize), conversions);

    sendKey(window, QStringLiteral("Tab"));
    QVERIFY(eventually([] { return !findWindow(QStringLiteral("VideoWindow")).isEmpty(); }));
    shown.fullScreen = steadyPicture([] { return screenshot(QStringLiteral("root")); });
    QCOMPARE(shown.fullScreen.size(), screenSize());
    QCOMPARE(fixtures::frameIndexOf(shown.fullScreen), 5);

    sendKey(window, QStringLiteral("alt+x"));
    QVERIFY(framelux.waitForFinished(60000));
    QCOMPARE(framelux.exitCode(), 0);
    shown.log += framelux.readAll();
}

void TestPicture::checkExact(const Shown& shown) {
    const QString path = filmPath(Film::FrameIndex);
    for (const auto& [index, picture] : {std::pair{0, shown.first}, std::pair{5, shown.later}}) {
        const fixtures::ExactFrame exact = fixtures::exactFrame(path, index);
        QVERIFY2(!exact.picture.isNull(), qPrintable(exact.problem));
        const QImage screen = fixtures::withoutReadoutCorner(picture);
        const QImage reference = fixtures::withoutReadoutCorner(exact.picture);
        const double psnr = fixtures::psnr(screen, reference);
        const double bias = fixtures::largestMeanDifference(screen, reference);
        QVERIFY2(psnr >= 50 && std::abs(bias) < 0.5,
                 qPrintable(QStringLiteral("frame %1: %2 dB from the exact frame, mean "
                                           "difference %3")
                                .arg(index)
                                .arg(psnr, 0, 'f', 2)
                                .arg(bias, 0, 'f', 3)));
    }
    QVERIFY2(fixtures::withoutReadoutCorner(shown.zoomed) ==
                 repeated(fixtures::withoutReadoutCorner(shown.later), 2),
             "the zoom is not the picture's pixels repeated");
}

// The same frames, through shared memory here and through Qt's backing store on a server
// reached over TCP: the same pixels at every size.
void TestPicture::bothPaintersShowTheSamePixels() {
    const QSize screen = screenSize();
    QVERIFY(!screen.isEmpty());
    Shown local;
    showFilm(local);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(local.log.contains(QStringLiteral("painting through X shared memory")),
             qPrintable(local.log));
    checkExact(local);
    if (QTest::currentTestFailed())
        return;

    TcpServer server;
    const QString display = server.start(screen);
    QVERIFY(!display.isEmpty());
    const QByteArray ownDisplay = qgetenv("DISPLAY");
    qputenv("DISPLAY", display.toLocal8Bit());
    Shown remote;
    showFilm(remote);
    qputenv("DISPLAY", ownDisplay);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(remote.log.contains(
                 QStringLiteral("painting through Qt's backing store: the X server is not on "
                                "this machine")),
             qPrintable(remote.log));
    checkExact(remote);
    if (QTest::currentTestFailed())
        return;

    // The pictures, not the readout over their corner: it is no painter's.
    using fixtures::withoutReadoutCorner;
    QCOMPARE(withoutReadoutCorner(local.first), withoutReadoutCorner(remote.first));
    QCOMPARE(withoutReadoutCorner(local.later), withoutReadoutCorner(remote.later));
    QCOMPARE(withoutReadoutCorner(local.zoomed), withoutReadoutCorner(remote.zoomed));
    QCOMPARE(withoutReadoutCorner(local.fullScreen), withoutReadoutCorner(remote.fullScreen));
}

QTEST_GUILESS_MAIN(TestPicture)
#include "tst_picture.moc"
