// Louder and softer in tenths of the opening volume, shown as a percentage of it.
#include "Films.h"
#include "FormHarness.h"

using fixtures::Film;
using fixtures::filmPath;

// ReferenceVolume is a global that opening a film sets to the film's opening volume. It gives both
// the size of a step, a tenth of it, and the 100 % of the panel, so the tests check it along with
// the graph's volume and panel 0.
class TestFormVolume : public QObject {
    Q_OBJECT
private slots:
    void init() { h.start(); }
    void cleanup() { h.stop(); }

    void tenStepsDownAndStop();
    void louderAtFullShowsHundred();
    void unevenReferenceOvershoots();
    void noAudioShowsDash_data();
    void noAudioShowsDash();
    void stateWordsTakeThePanel();
    void secondFilmSetsNewReference();

private:
    FormHarness h;
};

void TestFormVolume::tenStepsDownAndStop() {
    h.open(filmPath(Film::VideoAudio));
    QCOMPARE(ReferenceVolume, 10000);
    // The step is a tenth of the reference, not of the current volume, so the fall is linear:
    // three steps give 7000 and 70%, and ten land exactly on 0.
    for (int i = 1; i <= 10; ++i) {
        h.form->DecVolumeExecute(nullptr);
        QCOMPARE(h.form->FilterGraph->volume(), 10000 - 1000 * i);
        QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: %1%").arg(100 - 10 * i));
    }
    // An eleventh step at 0 changes neither the volume nor the text.
    h.form->DecVolumeExecute(nullptr);
    QCOMPARE(h.form->FilterGraph->volume(), 0);
    QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: 0%"));
}

void TestFormVolume::louderAtFullShowsHundred() {
    h.open(filmPath(Film::VideoAudio));
    h.form->IncVolumeExecute(nullptr);
    QCOMPARE(h.form->FilterGraph->volume(), 10000);
    QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: 100%"));
}

void TestFormVolume::unevenReferenceOvershoots() {
    h.open(filmPath(Film::VideoAudio));
    // As if the film had opened at 995: the step is 99.
    h.form->FilterGraph->setVolume(995);
    // Both values have to change: the graph's volume is where the steps start, the reference
    // decides their size.
    ReferenceVolume = 995;
    for (int i = 0; i < 10; ++i)
        h.form->DecVolumeExecute(nullptr);
    // Ten steps of 99 take 990 from 995 and leave 5. That is 0.503 % of the reference, shown as
    // 1%.
    QCOMPARE(h.form->FilterGraph->volume(), 5);
    QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: 1%"));
    // The eleventh asks for -94, which the engine refuses.
    h.form->DecVolumeExecute(nullptr);
    QCOMPARE(h.form->FilterGraph->volume(), 5);
    QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: 1%"));

    // 990 is still below the reference of 995, so one full step is allowed and goes past it: 990 +
    // 99 = 1089, or 109.4 %, shown as 109%.
    h.form->FilterGraph->setVolume(990);
    h.form->IncVolumeExecute(nullptr);
    QCOMPARE(h.form->FilterGraph->volume(), 1089);
    QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: 109%"));
    // Above the reference, louder does nothing.
    h.form->IncVolumeExecute(nullptr);
    QCOMPARE(h.form->FilterGraph->volume(), 1089);
}

void TestFormVolume::noAudioShowsDash_data() {
    QTest::addColumn<bool>("openFilm");
    QTest::addRow("no film") << false;
    QTest::addRow("film without sound") << true;
}

void TestFormVolume::noAudioShowsDash() {
    QFETCH(bool, openFilm);
    if (openFilm)
        h.open(filmPath(Film::VideoOnly));
    // A reference of 0 offers nothing to take a percentage of, hence the dash. The global outlives
    // a single test, so the row without a film also needs it back at 0 after the 995 set above.
    QCOMPARE(ReferenceVolume, 0);
    h.form->IncVolumeExecute(nullptr);
    QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: -"));
    h.form->DecVolumeExecute(nullptr);
    QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: -"));
    QVERIFY(h.errorBoxes.isEmpty());
}

// State words and volume share panel 0, and the latest command wins. Volume steps go on counting
// while paused: 90% before the pause, 80% after the next step.
void TestFormVolume::stateWordsTakeThePanel() {
    h.open(filmPath(Film::VideoAudio));
    h.form->DecVolumeExecute(nullptr);
    QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: 90%"));
    h.form->PauseExecute(nullptr);
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
    h.form->DecVolumeExecute(nullptr);
    QCOMPARE(h.panel(0), QStringLiteral("Lautstärke: 80%"));
    h.form->StopExecute(nullptr);
    QCOMPARE(h.panel(0), QStringLiteral("Stop"));
    h.form->PlayExecute(nullptr);
    QCOMPARE(h.panel(0), QStringLiteral("Play"));
}

void TestFormVolume::secondFilmSetsNewReference() {
    h.open(filmPath(Film::VideoAudio));
    h.form->DecVolumeExecute(nullptr);
    h.form->DecVolumeExecute(nullptr);
    QCOMPARE(h.form->FilterGraph->volume(), 8000);
    h.open(filmPath(Film::VideoOnly));
    // The silent film clears the reference, so the 10000 found next must come from the third
    // opening and cannot be left over from the first.
    QCOMPARE(ReferenceVolume, 0);
    h.open(filmPath(Film::VideoAudio));
    // A new graph: its own full volume is the new 100 %.
    QCOMPARE(ReferenceVolume, 10000);
    QCOMPARE(h.form->FilterGraph->volume(), 10000);
}

QTEST_MAIN(TestFormVolume)
#include "tst_form_volume.moc"
