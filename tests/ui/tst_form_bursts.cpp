// Keys pressed faster than the engine lands: the window answers all along, and the picture
// stops where the last press says.
#include "EventLoopGaps.h"
#include "Films.h"
#include "FormHarness.h"

#include <algorithm>
#include <chrono>

using fixtures::Film;
using fixtures::filmPath;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(fixtures::Film)

namespace {
// The longest the window may go without turning its event loop; a frame interval (40 ms) is
// the aim, and this bound still fails on any call that waits for a landing (up to 1.5 s).
constexpr auto kLongestGap = 200ms;
} // namespace

class TestFormBursts : public QObject {
    Q_OBJECT
private slots:
    void init() { h.start(); }
    void cleanup() { h.stop(); }

    void burstLandsOnTheLastPress_data();
    void burstLandsOnTheLastPress();

private:
    FormHarness h;
};

void TestFormBursts::burstLandsOnTheLastPress_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<int>("rights");
    QTest::addColumn<int>("lefts");
    QTest::addColumn<int>("frameRate");
    QTest::addColumn<int>("length");    // seconds, as its index says
    QTest::addColumn<int>("lastFrame"); // as the film was made
    // Paused, each press is 0.1 s from where the presses before it will leave the picture:
    // the landing is their sum, where a step past the end counts from the end. Playing, each is
    // 5 s: twenty reach past the end.
    const struct {
        const char* name;
        Film film;
        int frameRate;
        int length;
        int lastFrame;
    } films[] = {{"ordinary", Film::VideoAudio, 25, 6, 149},
                 {"cut fast-start", Film::CutFastStart, 8, 20, -1}};
    for (const auto& film : films) {
        QTest::addRow("%s, paused, 20", film.name)
            << film.film << false << 20 << 0 << film.frameRate << film.length << film.lastFrame;
        QTest::addRow("%s, paused, 100", film.name)
            << film.film << false << 70 << 30 << film.frameRate << film.length << film.lastFrame;
        QTest::addRow("%s, playing, 20", film.name)
            << film.film << true << 20 << 0 << film.frameRate << film.length << film.lastFrame;
        QTest::addRow("%s, playing, 100", film.name)
            << film.film << true << 100 << 0 << film.frameRate << film.length << film.lastFrame;
    }
}

void TestFormBursts::burstLandsOnTheLastPress() {
    QFETCH(Film, film);
    QFETCH(bool, playing);
    QFETCH(int, rights);
    QFETCH(int, lefts);
    QFETCH(int, frameRate);
    QFETCH(int, length);
    QFETCH(int, lastFrame);
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    h.open(filmPath(film));
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    QVERIFY(h.waitForFrame());
    if (!playing) {
        QTest::keyClick(f.VideoWindow, Qt::Key_Space);
        QTest::keyClick(f.VideoWindow, Qt::Key_B, Qt::ControlModifier); // to the start
        QVERIFY(f.FilterGraph->waitForTransport(5000ms));
        QCOMPARE(fixtures::frameIndexOf(f.FilterGraph->currentFrame()), 0);
    }

    fixtures::EventLoopGaps gaps;
    for (int press = 0; press < rights + lefts; ++press) {
        QTest::keyClick(f.VideoWindow, press < rights ? Qt::Key_Right : Qt::Key_Left);
        QTest::qWait(10);
    }
    // The engine lands in its own time; the window answers meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(!f.FilterGraph->transportBusy(), 20000);
    const auto longest = gaps.longest();
    QVERIFY2(longest < kLongestGap,
             qPrintable(QStringLiteral("the window went %1 ms unanswered").arg(longest.count())));
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    QCOMPARE(f.FilterGraph->state(), playing ? media::Running : media::Paused);

    const int shown = fixtures::frameIndexOf(f.FilterGraph->currentFrame());
    if (!playing) {
        // 0.1 s a press, from the first frame; in tenths of a second.
        const int landing = std::min(rights, 10 * length) - lefts;
        QCOMPARE(shown, landing * frameRate / 10);
    } else if (lastFrame >= 0) {
        QCOMPARE(shown, lastFrame);
    } else {
        // A cut film ends where its data does, about half its index's length (80 of 160).
        QVERIFY2(shown >= 70, qPrintable(QString::number(shown)));
    }
}

QTEST_MAIN(TestFormBursts)
#include "tst_form_bursts.moc"
