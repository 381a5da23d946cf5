// Transport commands, the position slider and the elapsed time, on real films.
#include "Films.h"
#include "FormHarness.h"

#include "SampleGrabber.h"

using fixtures::Film;
using fixtures::filmPath;

class TestFormTransport : public QObject {
    Q_OBJECT
private slots:
    void init() { h.start(); }
    void cleanup() { h.stop(); }

    void toggleFollowsState_data();
    void toggleFollowsState();
    void stopRewindsAndKeepsElapsed();
    void stepWhilePausedMovesOneTenth();
    void stepsWithThePauseLandAsAfterIt_data();
    void stepsWithThePauseLandAsAfterIt();
    void stepBackPastStartLandsAtZero();
    void goEndBeforeFirstTick();
    void goStartKeepsStateWord();
    void ticksOnlyWhileRunning();
    void heldButtonFreezesAndReleaseSeeks();
    void emptyRangeMakesNoSeek();
    void runsToEndStillPlaying();
    void commandsBeforeAnyFilm();
    void goEndWithoutLengthChangesNothing();
    void frameKeysStepOnePicture();

private:
    void openPaused(Film film);
    int shownIndex() const;
    FormHarness h;
};

namespace {
// Lets two of the slider's intervals pass on Qt's own clock. The timers of one thread fire in
// the order they fall due, so a tick of a slider timer left running comes before this returns,
// however loaded the machine is.
void letTwoIntervalsPass(const controls::TDSTrackBar& bar) {
    QTimer later;
    later.setSingleShot(true);
    later.setTimerType(Qt::PreciseTimer);
    QSignalSpy fired(&later, &QTimer::timeout);
    later.start(2 * bar.TimerInterval);
    QVERIFY(fired.wait(2 * bar.TimerInterval + 30000));
}
} // namespace

void TestFormTransport::openPaused(Film film) {
    h.open(filmPath(film));
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    h.form->PauseExecute(nullptr);
    QTRY_COMPARE(h.form->FilterGraph->state(), media::Paused);
}

int TestFormTransport::shownIndex() const {
    return fixtures::frameIndexOf(h.form->FilterGraph->currentFrame());
}

void TestFormTransport::toggleFollowsState_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("word");
    QTest::addRow("paused plays") << "pause" << int(media::Running) << "Play";
    QTest::addRow("running pauses") << "run" << int(media::Paused) << "Pause";
    QTest::addRow("stopped pauses") << "stop" << int(media::Paused) << "Pause";
}

void TestFormTransport::toggleFollowsState() {
    QFETCH(QString, before);
    QFETCH(int, after);
    QFETCH(QString, word);
    h.open(filmPath(Film::VideoOnly));
    if (before == QLatin1String("pause"))
        h.form->PauseExecute(nullptr);
    else if (before == QLatin1String("stop"))
        h.form->StopExecute(nullptr);
    h.form->PausePlayExecute(nullptr);
    QTRY_COMPARE(int(h.form->FilterGraph->state()), after);
    QCOMPARE(h.panel(0), word);
    QCOMPARE(h.form->DSTrackBar->timerRunning(), after == media::Running);
}

void TestFormTransport::stopRewindsAndKeepsElapsed() {
    h.open(filmPath(Film::VideoOnly));
    QTRY_VERIFY_WITH_TIMEOUT(h.panel(1) != QStringLiteral("0:00:00"), 10000);
    const QString elapsed = h.panel(1);
    QVERIFY(h.form->DSTrackBar->value() > 0);
    h.form->StopExecute(nullptr);
    QCOMPARE(h.panel(0), QStringLiteral("Stop"));
    QCOMPARE(h.form->DSTrackBar->value(), 0);
    QCOMPARE(h.form->FilterGraph->state(), media::Stopped);
    QVERIFY(!h.form->DSTrackBar->timerRunning());
    QTRY_VERIFY(h.position() < 0.05);
    QCOMPARE(h.panel(1), elapsed);
}

void TestFormTransport::stepWhilePausedMovesOneTenth() {
    openPaused(Film::FrameIndex);
    h.form->FilterGraph->setCurrentPosition(2.0);
    QTRY_COMPARE(shownIndex(), 50);
    const int thumb = h.form->DSTrackBar->value();
    const QString elapsed = h.panel(1);
    h.form->goForwardExecute(nullptr);
    QTRY_COMPARE(shownIndex(), 52); // 2.1 s at 25 fps
    QVERIFY(qAbs(h.position() - 2.1) < 0.002);
    h.form->goBackExecute(nullptr);
    h.form->goBackExecute(nullptr);
    QTRY_COMPARE(shownIndex(), 47); // 1.9 s
    QCOMPARE(h.form->DSTrackBar->value(), thumb);
    QCOMPARE(h.panel(1), elapsed);
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
}

void TestFormTransport::stepsWithThePauseLandAsAfterIt_data() {
    QTest::addColumn<bool>("settleFirst");
    QTest::addRow("pause settled first") << true;
    QTest::addRow("pressed with the pause") << false;
}

// Steps pressed while the pause still takes hold count from the frame it stops at, not from
// where the film was when it was asked to stop. A film played to its end stops at its last
// frame whatever the timing, so both orders must land alike.
void TestFormTransport::stepsWithThePauseLandAsAfterIt() {
    QFETCH(bool, settleFirst);
    // A few times: how far the pause has got when the steps come is up to the machine.
    for (int attempt = 0; attempt < 3; ++attempt) {
        h.open(filmPath(Film::Small176x144)); // 50 frames at 25 fps
        QTRY_VERIFY_WITH_TIMEOUT(shownIndex() == 49 && h.position() >= 1.99, 10000);
        h.form->PausePlayExecute(nullptr);
        if (settleFirst) {
            QTRY_VERIFY(!h.form->FilterGraph->transportBusy());
        }
        for (int i = 0; i < 5; ++i) {
            h.form->goBackExecute(nullptr);
        }
        QTRY_VERIFY(!h.form->FilterGraph->transportBusy());
        // Half a second before the last frame's start, 1.96 s: 1.46 s, in frame 36 (1.44 s).
        QCOMPARE(shownIndex(), 36);
        QVERIFY(qAbs(h.position() - 1.46) < 0.002);
        QCOMPARE(h.form->FilterGraph->state(), media::Paused);
    }
}

void TestFormTransport::stepBackPastStartLandsAtZero() {
    h.open(filmPath(Film::FrameIndex));
    h.form->FilterGraph->setCurrentPosition(3.0);
    QTRY_VERIFY(h.position() >= 3.0);
    h.form->goBackExecute(nullptr); // asks for about -2 s
    QTRY_VERIFY(h.position() < 1.0);
    QCOMPARE(h.form->FilterGraph->state(), media::Running);
}

void TestFormTransport::goEndBeforeFirstTick() {
    openPaused(Film::VideoOnly);
    h.form->goEndExecute(nullptr);
    QCOMPARE(h.form->DSTrackBar->value(), 10);
    QTRY_VERIFY(h.position() > 5.5);
}

void TestFormTransport::goStartKeepsStateWord() {
    h.open(filmPath(Film::VideoOnly));
    h.form->FilterGraph->setCurrentPosition(3.0);
    h.form->goStartExecute(nullptr);
    QCOMPARE(h.form->DSTrackBar->value(), 0);
    QCOMPARE(h.panel(0), QStringLiteral("Play"));
    QCOMPARE(h.form->FilterGraph->state(), media::Running);
    QTRY_VERIFY(h.position() < 1.0);
}

void TestFormTransport::ticksOnlyWhileRunning() {
    h.open(filmPath(Film::VideoOnly));
    QVERIFY(h.form->DSTrackBar->timerRunning());
    QTRY_VERIFY_WITH_TIMEOUT(h.form->DSTrackBar->maximum() == 12, 5000); // 6 s / 0.5 s
    h.form->PauseExecute(nullptr);
    QVERIFY(!h.form->DSTrackBar->timerRunning());
    const QString elapsed = h.panel(1);
    const int thumb = h.form->DSTrackBar->value();
    h.form->FilterGraph->setCurrentPosition(4.0);
    QTRY_VERIFY(h.position() >= 3.95);
    // Paused, the time and the thumb stay where the last tick put them, past the seek too.
    letTwoIntervalsPass(*h.form->DSTrackBar);
    QCOMPARE(h.panel(1), elapsed);
    QCOMPARE(h.form->DSTrackBar->value(), thumb);
    h.form->PlayExecute(nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(h.panel(1), QStringLiteral("0:00:04"), 5000);
    QVERIFY(h.form->DSTrackBar->value() >= 8);
}

void TestFormTransport::heldButtonFreezesAndReleaseSeeks() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    h.open(filmPath(Film::VideoOnly));
    controls::TDSTrackBar* bar = h.form->DSTrackBar;
    QTRY_COMPARE_WITH_TIMEOUT(bar->maximum(), 12, 5000);
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(2, bar->height() / 2));
    QVERIFY(bar->mouseHeld());
    bar->setValue(9); // dragged to three quarters
    QVERIFY(bar->timerRunning());
    bar->tick(); // a tick while the button is held leaves the thumb where the user put it
    QCOMPARE(bar->value(), 9);
    // A release without movement keeps the dragged value and seeks to 9/12 of the film.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, bar->height() / 2),
                        bar->mapToGlobal(QPointF(2, bar->height() / 2)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &release);
    QVERIFY(!bar->mouseHeld());
    QTRY_VERIFY(h.position() >= 4.4);
}

void TestFormTransport::emptyRangeMakesNoSeek() {
    openPaused(Film::VideoOnly);
    h.form->FilterGraph->setCurrentPosition(3.0);
    QTRY_VERIFY(h.position() >= 2.9);
    controls::TDSTrackBar* bar = h.form->DSTrackBar;
    bar->setRange(0, 0);
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() - 2, bar->height() / 2));
    QVERIFY(!bar->mouseHeld());
    // A seek would have completed inside the click.
    QVERIFY(qAbs(h.position() - 3.0) < 0.05);
}

void TestFormTransport::runsToEndStillPlaying() {
    h.open(filmPath(Film::Red)); // 2 s
    QTRY_VERIFY_WITH_TIMEOUT(h.panel(1) == QStringLiteral("0:00:02") || h.position() >= 1.95, 8000);
    // Two more ticks at the end: the timer goes on and nothing stops the film.
    int ticks = 0;
    const auto onTimer = h.form->DSTrackBar->OnTimer;
    h.form->DSTrackBar->OnTimer = [&](QObject* sender, std::uint32_t current, std::uint32_t stop) {
        ++ticks;
        onTimer(sender, current, stop);
    };
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 2, 5000);
    QCOMPARE(h.panel(0), QStringLiteral("Play"));
    QVERIFY(h.form->DSTrackBar->timerRunning());
    QCOMPARE(h.form->DSTrackBar->value(), h.form->DSTrackBar->maximum());
    QVERIFY(h.errorBoxes.isEmpty());
}

void TestFormTransport::commandsBeforeAnyFilm() {
    TForm1& f = *h.form;
    f.PausePlayExecute(nullptr);
    f.goStartExecute(nullptr);
    f.goEndExecute(nullptr);
    f.goBackExecute(nullptr);
    f.goForwardExecute(nullptr);
    f.StopExecute(nullptr);
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    QCOMPARE(h.panel(0), QStringLiteral("Stop"));
    QCOMPARE(f.DSTrackBar->value(), 0);
}

// A raw video stream has no length until it has been read: the end button then makes no
// seek and leaves the thumb, and a tick leaves the slider as it is (a length of 0 s would
// send the film to its start and pin the thumb there).
void TestFormTransport::goEndWithoutLengthChangesNothing() {
    openPaused(Film::RawMpeg1Video);
    for (int i = 0; i < 5; ++i)
        h.form->goForwardExecute(nullptr);
    QTRY_COMPARE(shownIndex(), 12);
    controls::TDSTrackBar* bar = h.form->DSTrackBar;
    bar->setValue(4);
    const int maximum = bar->maximum();
    h.form->goEndExecute(nullptr);
    QCOMPARE(fixtures::frameIndexOf(h.form->FilterGraph->currentFrame()), 12);
    QVERIFY(qAbs(h.position() - 0.5) < 0.002);
    QCOMPARE(bar->value(), 4);
    bar->tick();
    QCOMPARE(bar->maximum(), maximum);
    QCOMPARE(bar->value(), 4);
    QVERIFY(h.errorBoxes.isEmpty());
}

// Single pictures by key, from play too, with the readout saying where each one is; the
// status bar's panels stay as they were.
void TestFormTransport::frameKeysStepOnePicture() {
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    h.open(filmPath(Film::FrameIndex));
    QVERIFY(h.waitForFrame());
    QTest::keyClick(f.VideoWindow, Qt::Key_Period); // pauses, then steps
    QTRY_VERIFY(!f.FilterGraph->transportBusy());
    QCOMPARE(f.FilterGraph->state(), media::Paused);
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
    const QString elapsed = h.panel(1);
    int index = shownIndex();
    QVERIFY(index > 0);
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int by;
    } presses[] = {{Qt::Key_Period, Qt::NoModifier, 1},
                   {Qt::Key_Right, Qt::ShiftModifier, 1},
                   {Qt::Key_Comma, Qt::NoModifier, -1},
                   {Qt::Key_Left, Qt::ShiftModifier, -1},
                   {Qt::Key_Left, Qt::ShiftModifier, -1}};
    auto* readout = f.VideoWindow->pictureWindow()->readout();
    for (const auto& press : presses) {
        QTest::keyClick(f.VideoWindow, press.key, press.modifiers);
        index += press.by;
        QTRY_COMPARE(shownIndex(), index);
        QTRY_VERIFY(!f.FilterGraph->transportBusy());
        // 25 frames a second: frame n starts at n * 40 ms.
        const QString expected = QStringLiteral("%1 · 0:00:%2.%3")
                                     .arg(index)
                                     .arg(index * 40 / 1000, 2, 10, QLatin1Char('0'))
                                     .arg(index * 40 % 1000, 3, 10, QLatin1Char('0'));
        QTRY_COMPARE(readout->shownText(), expected);
        QVERIFY(readout->isVisible());
    }
    QCOMPARE(h.panel(1), elapsed);
    QTest::keyClick(f.VideoWindow, Qt::Key_Space);
    QTRY_VERIFY(!readout->isVisible()); // while playing, no readout
}

QTEST_MAIN(TestFormTransport)
#include "tst_form_transport.moc"
