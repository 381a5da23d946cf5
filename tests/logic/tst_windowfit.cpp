// Where a zoom puts the main window, and where the picture lies in the video area: the window
// never outgrows the screen's available area, never gets narrower than the toolbar, and a film
// that fits is shown at exactly the zoom's factor.
#include "WindowFit.h"

#include <QtTest>

#include <cstdlib>

namespace {
// The main window's bands below the picture (slider 25, toolbar 26, status bar 19) and the
// toolbar's width (its edge, grip and items).
const QSize kBands(0, 70);
// Doubles as the least client width in the zoom rows and as the threshold between centring and
// stretching in the picture rows.
constexpr int kToolbar = 255;
const QRect kFullHd(0, 0, 1920, 1080);
} // namespace

// Covers the two halves of one calculation: zoom() checks the window's size and place for a film
// and factor, pictureRect() where the picture then lies in the area above the bands.
class TestWindowFit : public QObject {
    Q_OBJECT
private slots:
    void zoom_data();
    void zoom();
    void pictureRect_data();
    void pictureRect();
};

void TestWindowFit::zoom_data() {
    QTest::addColumn<QSize>("film");
    QTest::addColumn<int>("factor");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QPoint>("topLeft");
    QTest::addColumn<QRect>("available");
    // The client rectangle excludes the frame but includes the 70 rows of bands, so its height is
    // the picture's plus 70.
    QTest::addColumn<QRect>("client");
    QTest::addColumn<QSize>("picture");
    const QMargins none;
    // Left, top, right, bottom: the frame takes 2 pixels of width and 25 of height from the
    // available area.
    const QMargins decorated(1, 24, 1, 1); // a title bar and thin borders
    // Fits: exactly the factor, and the window stays where it is.
    QTest::addRow("320x240 at 1x") << QSize(320, 240) << 1 << none << QPoint(100, 100) << kFullHd
                                   << QRect(100, 100, 320, 310) << QSize(320, 240);
    QTest::addRow("320x240 at 3x") << QSize(320, 240) << 3 << none << QPoint(100, 100) << kFullHd
                                   << QRect(100, 100, 960, 790) << QSize(960, 720);
    QTest::addRow("3x fills the height exactly")
        << QSize(640, 336) << 3 << none << QPoint(0, 0) << QRect(0, 0, 1920, 1078)
        << QRect(0, 0, 1920, 1078) << QSize(1920, 1008);
    // With 1077 rows the bands leave 1007 for the picture, and 1007 * 640 / 336 = 1918.1 gives the
    // width. One row less therefore costs two columns.
    QTest::addRow("3x one row too tall")
        << QSize(640, 336) << 3 << none << QPoint(0, 0) << QRect(0, 0, 1920, 1077)
        << QRect(0, 0, 1918, 1077) << QSize(1918, 1007);
    // Too large: the largest picture of the film's proportions, the window moved in.
    QTest::addRow("1080p on a 1080p screen")
        << QSize(1920, 1080) << 1 << none << QPoint(0, 0) << kFullHd << QRect(0, 0, 1796, 1080)
        << QSize(1796, 1010);
    // The client is 1796x1080, so its left edge can be at most 1920 - 1796 = 124 and its top must
    // be 0. The wanted (300, 200) is pulled back just that far.
    QTest::addRow("1080p from the middle of the screen")
        << QSize(1920, 1080) << 1 << none << QPoint(300, 200) << kFullHd
        << QRect(124, 0, 1796, 1080) << QSize(1796, 1010);
    // The panel takes the top 30 rows. Of the remaining 1050 the frame uses 25 and the bands 70,
    // leaving 955 for the picture and 955 * 16 / 9 = 1698 for its width. The top is 30 + 24 = 54.
    QTest::addRow("1080p, framed, below a panel")
        << QSize(1920, 1080) << 1 << decorated << QPoint(1, 54) << QRect(0, 30, 1920, 1050)
        << QRect(1, 54, 1698, 1025) << QSize(1698, 955);
    // Width decides here: 1280 less the two borders is 1278, and 1278 * 9 / 16 = 719. The edges
    // count from the screen's own origin, so x is 1920 + 1, and y is 1024 - 1 - 789 = 234.
    QTest::addRow("1080p at 2x on a second screen")
        << QSize(1920, 1080) << 2 << decorated << QPoint(2500, 300) << QRect(1920, 0, 1280, 1024)
        << QRect(1921, 234, 1278, 789) << QSize(1278, 719);
    QTest::addRow("wide film, width decides")
        << QSize(3840, 800) << 1 << none << QPoint(0, 0) << kFullHd << QRect(0, 0, 1920, 470)
        << QSize(1920, 400);
    QTest::addRow("320x240 at 3x on an 800x600 screen")
        << QSize(320, 240) << 3 << none << QPoint(0, 0) << QRect(0, 0, 800, 600)
        << QRect(0, 0, 707, 600) << QSize(707, 530);
    QTest::addRow("upright phone film") << QSize(1080, 1920) << 1 << none << QPoint(0, 0) << kFullHd
                                        << QRect(0, 0, 568, 1080) << QSize(568, 1010);
    // Narrower than the toolbar: the window keeps the toolbar's width.
    QTest::addRow("160x120 at 1x") << QSize(160, 120) << 1 << none << QPoint(10, 10) << kFullHd
                                   << QRect(10, 10, 255, 190) << QSize(160, 120);
    QTest::addRow("160x120 at 2x") << QSize(160, 120) << 2 << none << QPoint(10, 10) << kFullHd
                                   << QRect(10, 10, 320, 310) << QSize(320, 240);
    QTest::addRow("no film") << QSize() << 2 << none << QPoint(10, 10) << kFullHd
                             << QRect(10, 10, 255, 70) << QSize(0, 0);
    // The right border has to fit as well: 1920 - 1 - 255 = 1664.
    QTest::addRow("no film, window off the right edge")
        << QSize() << 1 << decorated << QPoint(1900, 500) << kFullHd << QRect(1664, 500, 255, 70)
        << QSize(0, 0);
    QTest::addRow("window partly off the left and top")
        << QSize(320, 240) << 1 << decorated << QPoint(-100, -5) << kFullHd
        << QRect(1, 24, 320, 310) << QSize(320, 240);
    // An empty available area sets no limits: neither the size nor the position is adjusted.
    QTest::addRow("screen not known") << QSize(1920, 1080) << 2 << none << QPoint(5, 5) << QRect()
                                      << QRect(5, 5, 3840, 2230) << QSize(3840, 2160);
}

void TestWindowFit::zoom() {
    QFETCH(QSize, film);
    QFETCH(int, factor);
    QFETCH(QMargins, frame);
    QFETCH(QPoint, topLeft);
    QFETCH(QRect, available);
    QFETCH(QRect, client);
    QFETCH(QSize, picture);
    const ZoomedWindow zoomed =
        ZoomWindow({film, factor, kBands, kToolbar, frame, topLeft, available});
    QCOMPARE(zoomed.client, client);
    QCOMPARE(zoomed.picture, picture);
    // The frame is added back because the window as a whole has to fit, not just its client area.
    if (!available.isEmpty())
        QVERIFY(available.contains(zoomed.client.marginsAdded(frame)));
    // The film's proportions, to the rounding of one pixel.
    if (!film.isEmpty()) {
        // Zero when the proportions match exactly. Rounding one side by up to half a pixel moves
        // it by at most half a film dimension, hence the doubling below. For 1796x1010 from
        // 1920x1080 it is 480, and 960 stays within 1920.
        const qint64 skew =
            qint64(picture.width()) * film.height() - qint64(picture.height()) * film.width();
        QVERIFY2(std::llabs(skew) * 2 <= std::max(film.width(), film.height()),
                 qPrintable(QString::number(skew)));
    }
}

void TestWindowFit::pictureRect_data() {
    QTest::addColumn<QSize>("area");
    QTest::addColumn<QSize>("film");
    QTest::addColumn<QRect>("picture");
    QTest::addRow("zoomed film fills")
        << QSize(640, 480) << QSize(320, 240) << QRect(0, 0, 640, 480);
    // In an area wider than the toolbar the picture fills everything, even when that distorts it,
    // as 800x530 does to a 4:3 film.
    QTest::addRow("stretched by the user")
        << QSize(800, 530) << QSize(320, 240) << QRect(0, 0, 800, 530);
    // At the toolbar's width or below, the proportions are kept and the picture is centred. 120
    // rows allow 160 columns, and half of the remaining 95 is cut down to 47.
    QTest::addRow("narrow film centred")
        << QSize(255, 120) << QSize(160, 120) << QRect(47, 0, 160, 120);
    // Here the width limits the picture: 255 * 120 / 160 = 191 rows, and half of the remaining 109
    // gives y = 54.
    QTest::addRow("narrow film, area made taller")
        << QSize(255, 300) << QSize(160, 120) << QRect(0, 54, 255, 191);
    QTest::addRow("area narrower than the toolbar")
        << QSize(200, 240) << QSize(320, 240) << QRect(0, 45, 200, 150);
    // One pixel past the threshold of 255 switches from centring to filling.
    QTest::addRow("just wider than the toolbar")
        << QSize(256, 120) << QSize(160, 120) << QRect(0, 0, 256, 120);
    QTest::addRow("no film") << QSize(255, 260) << QSize() << QRect(0, 0, 255, 260);
    // An area without height gives an empty picture, still centred: 255 / 2 is cut down to 127.
    QTest::addRow("no room") << QSize(255, 0) << QSize(160, 120) << QRect(127, 0, 0, 0);
}

void TestWindowFit::pictureRect() {
    QFETCH(QSize, area);
    QFETCH(QSize, film);
    QFETCH(QRect, picture);
    QCOMPARE(PictureRect(area, film, kToolbar), picture);
}

// Sizes, points and rectangles are plain values, so the tests run without any application object.
QTEST_APPLESS_MAIN(TestWindowFit)
#include "tst_windowfit.moc"
