// The window against its screen and its toolbar: a zoom never makes the window larger than the
// screen's available area (the picture then as large as fits, in the film's proportions, the
// still at the film's own size), and never narrower than the toolbar (a narrower film centred
// on black, at its own size). The offscreen screen is 800 x 800.
#include "Films.h"
#include "FormHarness.h"

#include <QScreen>

#include <cstdlib>

using fixtures::Film;
using fixtures::filmPath;

namespace {
// Slider, toolbar and status bar.
constexpr int kBands = 25 + 26 + 19;

// Every toolbar button lies inside the window and inside the screen's available area.
void checkButtonsInReach(TForm1& f) {
    const QRect available = f.screen()->availableGeometry();
    for (const auto* button : f.findChildren<kit::TToolbarButton97*>()) {
        const QRect inWindow(button->mapTo(&f, QPoint(0, 0)), button->size());
        QVERIFY2(f.rect().contains(inWindow), qPrintable(button->objectName()));
        const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
        QVERIFY2(available.contains(onScreen), qPrintable(button->objectName()));
    }
}
} // namespace

class TestFormFit : public QObject {
    Q_OBJECT
private slots:
    void init() { h.start(); }
    void cleanup() { h.stop(); }

    void tooLargeFitsTheScreen_data();
    void tooLargeFitsTheScreen();
    void narrowFilmKeepsTheToolbar_data();
    void narrowFilmKeepsTheToolbar();

private:
    FormHarness h;
};

void TestFormFit::tooLargeFitsTheScreen_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QSize>("native");
    QTest::addColumn<int>("factor");
    QTest::addRow("1080p at 1x") << Film::FullHd << QSize(1920, 1080) << 1;
    QTest::addRow("320x240 at 3x") << Film::VideoOnly << QSize(320, 240) << 3;
}

void TestFormFit::tooLargeFitsTheScreen() {
    QFETCH(Film, film);
    QFETCH(QSize, native);
    QFETCH(int, factor);
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    // From the screen's far corner, so that the window also has to move to fit.
    const QRect available = f.screen()->availableGeometry();
    f.move(available.right() - 100, available.bottom() - 100);
    if (native.width() * factor <= available.width() &&
        native.height() * factor + kBands <= available.height())
        QSKIP("the screen is large enough for the film at that zoom");
    h.open(filmPath(film));
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    if (factor == 3)
        QTest::keyClick(&f, Qt::Key_3, Qt::ControlModifier);

    QVERIFY2(available.contains(f.frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(f.frameGeometry().x())
                            .arg(f.frameGeometry().y())
                            .arg(f.frameGeometry().width())
                            .arg(f.frameGeometry().height())));
    // As large as fits: the frame touches the available area's sides or its top and bottom.
    QVERIFY(f.frameGeometry().width() == available.width() ||
            f.frameGeometry().height() == available.height());
    const QSize picture = f.Panel1->size();
    QVERIFY(picture.width() < native.width() * factor);
    // The film's proportions, to the rounding of one pixel.
    const qint64 skew =
        qint64(picture.width()) * native.height() - qint64(picture.height()) * native.width();
    QVERIFY2(std::llabs(skew) * 2 <= native.width(), qPrintable(QString::number(skew)));
    QCOMPARE(f.height(), picture.height() + kBands);
    QCOMPARE(f.VideoWindow->geometry(), f.Panel1->rect());
    QCOMPARE(f.VideoWindow->pictureWindow()->geometry(), f.Panel1->rect());
    checkButtonsInReach(f);

    // The picture is shown at the window's size; the still stays at the film's own.
    QVERIFY(h.waitForFrame());
    QTRY_COMPARE(f.VideoWindow->pictureWindow()->picture().size(), picture);
    QCOMPARE(f.FilterGraph->currentFrame().size(), native);
}

void TestFormFit::narrowFilmKeepsTheToolbar_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QSize>("native");
    QTest::addRow("160x120") << Film::Small160x120 << QSize(160, 120);
    QTest::addRow("176x144") << Film::Small176x144 << QSize(176, 144);
}

void TestFormFit::narrowFilmKeepsTheToolbar() {
    QFETCH(Film, film);
    QFETCH(QSize, native);
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    const QPoint topLeft = f.geometry().topLeft();
    h.open(filmPath(film));
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    checkButtonsInReach(f);
    QCOMPARE(f.geometry().topLeft(), topLeft);
    QCOMPARE(f.Panel1->height(), native.height());
    QVERIFY(f.width() > native.width());
    // The picture at the film's own size, centred in the video area.
    QCOMPARE(f.VideoWindow->geometry(), f.Panel1->rect());
    const QRect picture = f.VideoWindow->pictureWindow()->geometry();
    QCOMPARE(picture.size(), native);
    QVERIFY(std::abs(picture.left() - (f.Panel1->width() - picture.right() - 1)) <= 1);

    // On black: the bottom band of the index pattern starts with its red marker at the left
    // edge of the picture; beside the picture all is black.
    QVERIFY(h.waitForFrame());
    QTRY_VERIFY(!f.VideoWindow->pictureWindow()->picture().isNull());
    const QImage area = f.Panel1->grab().toImage();
    const int y = native.height() - 4;
    const QColor marker = area.pixelColor(picture.left() + 2, y);
    QVERIFY2(marker.red() > 200 && marker.green() < 60, qPrintable(marker.name()));
    for (const int x : {0, picture.left() - 1, picture.right() + 1, area.width() - 1})
        QCOMPARE(area.pixelColor(x, y), QColor(Qt::black));

    // Twice as large, it is wider than the toolbar: exactly 2x, filling the area.
    QTest::keyClick(&f, Qt::Key_2, Qt::ControlModifier);
    QCOMPARE(f.Panel1->size(), native * 2);
    QCOMPARE(f.width(), native.width() * 2);
    QCOMPARE(f.VideoWindow->geometry(), f.Panel1->rect());
    QCOMPARE(f.VideoWindow->pictureWindow()->geometry(), f.Panel1->rect());
    checkButtonsInReach(f);
}

QTEST_MAIN(TestFormFit)
#include "tst_form_fit.moc"
