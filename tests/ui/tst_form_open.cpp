// Opening films: the open dialog, drops, the caption, the media information and the zoom.
#include "Films.h"
#include "FormHarness.h"

#include <QMimeData>
#include <QTemporaryDir>

using fixtures::Film;
using fixtures::filmPath;

// Drives one form through its dialog, file drops, key presses and direct calls of its handlers,
// then reads back the caption, panels, buttons, geometry and engine state. A test usually opens a
// film through the harness, checks that no error box came up, and only then looks at the form, so
// a film that failed to open is reported with its message. The harness is started and stopped
// around each test, while the temporary directory lasts for the whole run. Video sizes are also
// read from variables outside the form, which have to agree with what the form shows.
class TestFormOpen : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init and cleanup around each data row as well as each plain test, so no row
    // sees a film, caption or error box list left by the row before.
    void init() { h.start(); }
    void cleanup() { h.stop(); }

    void startsEmpty();
    void cancelChangesNothing();
    void openPlaysFilm();
    void unplayableKeepsEverything_data();
    void unplayableKeepsEverything();
    void audioOnlyFailsAtPlay();
    void dropOpensEachInTurn();
    void dropStopsAtFirstFailure();
    void stillImageHasNoRate();
    void zoomFactors();
    void zoomWithoutVideo_data();
    void zoomWithoutVideo();
    void bandsFollowResize();
    void pictureShowsFilm();
    void filmsInTurnShownAtTheirOwnSize();
    void unusualPathOpens();

private:
    FormHarness h;
    // Made with the test object and removed with it, so a file written by a _data function is
    // still there when its rows run. Names are shared by all tests here: missing.avi and gone.avi
    // must stay uncreated.
    QTemporaryDir tmp;
};

void TestFormOpen::startsEmpty() {
    TForm1& f = *h.form;
    QCOMPARE(f.windowTitle(), QStringLiteral("Framelux"));
    QVERIFY(f.FilterGraph->active());
    QVERIFY(f.acceptDrops());
    QCOMPARE(h.panel(0), QString());
    QCOMPARE(h.panel(1), QStringLiteral("0:00:00"));
    QCOMPARE(h.panel(2), QString());
    QCOMPARE(f.DSTrackBar->value(), 0);
    QCOMPARE(f.DSTrackBar->maximum(), 10);
    const QList<kit::TToolbarButton97*> enabled = {f.btnOpen, f.btnHelp};
    for (auto* button : f.findChildren<kit::TToolbarButton97*>())
        QCOMPARE(button->isEnabled(), enabled.contains(button));
    // Without this count the loop above would also pass if it had found no buttons at all.
    QCOMPARE(f.findChildren<kit::TToolbarButton97*>().size(), 10);
    QCOMPARE(f.Panel1->size(), QSize(368, 260));
}

void TestFormOpen::cancelChangesNothing() {
    h.dialogAnswers.push_back(QString());
    h.form->btnOpen->click();
    QCOMPARE(h.dialogsShown.size(), 1);
    QCOMPARE(h.form->windowTitle(), QStringLiteral("Framelux"));
    QVERIFY(h.errorBoxes.isEmpty());
    QVERIFY(!h.form->btnPlay->isEnabled());
    QCOMPARE(h.form->FilterGraph->state(), media::Stopped);
}

void TestFormOpen::openPlaysFilm() {
    const QString path = filmPath(Film::VideoAudio);
    h.open(path);
    TForm1& f = *h.form;
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    QCOMPARE(f.windowTitle(), QStringLiteral("Framelux (") + QFileInfo(path).fileName() + ")");
    QCOMPARE(f.OpenDialog->FileName, path);
    QCOMPARE(h.panel(0), QStringLiteral("Play"));
    QCOMPARE(f.FilterGraph->state(), media::Running);
    QVERIFY(h.panel(2).startsWith(QStringLiteral("320x240 ")));
    // Only the two ends of the panel text are fixed, the size and the rate; whatever stands
    // between them may change without failing here.
    QVERIFY2(h.panel(2).endsWith(QStringLiteral(" 25.00 fps")), qPrintable(h.panel(2)));
    for (auto* button : {f.btnPlay, f.btnPause, f.btnStop, f.btnSave, f.btnGoStart, f.btnGoBack,
                         f.btnGoForward, f.btnGoEnd})
        QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
    QCOMPARE(VideoWidth, 320);
    QCOMPARE(VideoHeight, 240);
    QCOMPARE(ReferenceVolume, 10000);
    // The video area leaves its starting size of 368x260 and becomes exactly the film's, with no
    // zoom asked for.
    QCOMPARE(f.Panel1->size(), QSize(320, 240));
    QCOMPARE(f.VideoWindow->geometry(), f.Panel1->rect());
}

void TestFormOpen::unplayableKeepsEverything_data() {
    QTest::addColumn<QString>("path");
    QTest::addRow("missing") << tmp.filePath("missing.avi");
    QTest::addRow("directory") << tmp.path();
    // The file object is destroyed when this function returns, which flushes and closes the file
    // before the first row opens it by path.
    QFile text(tmp.filePath("notes.txt"));
    if (text.open(QIODevice::WriteOnly))
        text.write("Just some words, not a film.\n");
    QTest::addRow("text file") << text.fileName();
}

void TestFormOpen::unplayableKeepsEverything() {
    QFETCH(QString, path);
    const QString film = filmPath(Film::VideoAudio);
    h.open(film);
    QVERIFY(h.errorBoxes.isEmpty());
    const QString caption = h.form->windowTitle();
    const QString info = h.panel(2);

    h.open(path);
    // The list was empty after the good film, so the single entry, at index 0, belongs to the
    // second open.
    QCOMPARE(h.errorBoxes.size(), 1);
    QVERIFY2(h.errorBoxes[0].contains(QStringLiteral("($8004")), qPrintable(h.errorBoxes[0]));
    QVERIFY(h.errorBoxes[0].endsWith(QStringLiteral(").")));
    QCOMPARE(h.errorCaptions[0], QStringLiteral("Framelux"));
    // The earlier film is gone; everything shown stays as it was.
    QVERIFY(h.form->FilterGraph->active());
    QVERIFY(!h.form->FilterGraph->hasVideo());
    QVERIFY(h.form->FilterGraph->state() != media::Running);
    QCOMPARE(h.form->windowTitle(), caption);
    QCOMPARE(h.panel(0), QStringLiteral("Play"));
    QCOMPARE(h.panel(2), info);
    QVERIFY(h.form->btnSave->isEnabled());
    QCOMPARE(VideoWidth, 320);
    // The dialog's file name is the exception: it moves on to the path that failed, while the
    // caption still names the earlier film.
    QCOMPARE(h.form->OpenDialog->FileName, path);
}

void TestFormOpen::audioOnlyFailsAtPlay() {
    const QString path = filmPath(Film::AudioOnly);
    h.open(path);
    QCOMPARE(h.errorBoxes.size(), 1);
    QVERIFY2(h.errorBoxes[0].contains(QStringLiteral("video")), qPrintable(h.errorBoxes[0]));
    // Unlike a file that cannot be opened at all, this one does reach the caption. The failure
    // comes later, before the first panel says Play and before the play button is enabled.
    QCOMPARE(h.form->windowTitle(),
             QStringLiteral("Framelux (") + QFileInfo(path).fileName() + ")");
    QCOMPARE(h.panel(0), QString());
    QVERIFY(!h.form->btnPlay->isEnabled());
    QVERIFY(h.form->FilterGraph->state() != media::Running);
    QVERIFY(!h.form->DSTrackBar->timerRunning());
}

namespace {
// Plays both halves of a drag on the widget. sendEvent runs the handlers before it returns, so the
// data can live on the stack and callers can check results at once. A failed QVERIFY leaves only
// this helper: the drop is then not sent, and the test is marked as failed.
void drop(QWidget* target, const QStringList& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &dropped);
}
} // namespace

void TestFormOpen::dropOpensEachInTurn() {
    const QString first = filmPath(Film::Red);
    const QString second = filmPath(Film::Odd321x241);
    drop(h.form.get(), {first, second});
    QVERIFY(h.errorBoxes.isEmpty());
    QCOMPARE(h.form->OpenDialog->FileName, second);
    QCOMPARE(h.form->windowTitle(),
             QStringLiteral("Framelux (") + QFileInfo(second).fileName() + ")");
    QCOMPARE(VideoWidth, 321);
    QCOMPARE(h.form->Panel1->size(), QSize(321, 241));
    // Qt stacks override cursors, so null means that each one set during the drop was taken off
    // again.
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
}

void TestFormOpen::dropStopsAtFirstFailure() {
    const QString bad = tmp.filePath("gone.avi");
    const QString good = filmPath(Film::Red);
    // The bad path comes first on purpose: had the form gone on to the second, the file name and
    // the caption would be those of the good film.
    drop(h.form.get(), {bad, good});
    QCOMPARE(h.errorBoxes.size(), 1);
    QCOMPARE(h.form->OpenDialog->FileName, bad);
    QCOMPARE(h.form->windowTitle(), QStringLiteral("Framelux"));
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
}

void TestFormOpen::stillImageHasNoRate() {
    h.open(filmPath(Film::StillImage));
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    QVERIFY2(h.panel(2).startsWith(QStringLiteral("64x48 ")), qPrintable(h.panel(2)));
    QVERIFY2(h.panel(2).endsWith(QStringLiteral(" 0.00 fps")), qPrintable(h.panel(2)));
    // Not seekable: no step back or forward.
    QVERIFY(!h.form->btnGoBack->isEnabled());
    QVERIFY(!h.form->btnGoForward->isEnabled());
}

void TestFormOpen::zoomFactors() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    h.open(filmPath(Film::VideoOnly));
    TForm1& f = *h.form;
    // Taken after the film is open, so that only the zoom is judged for moving the window.
    const QPoint topLeft = f.geometry().topLeft();
    // 3x outgrows the offscreen screen: tst_form_fit.
    for (int factor : {2, 1}) {
        if (factor == 2)
            f.SetZoom2Execute(nullptr);
        else
            f.SetZoom1Execute(nullptr);
        QCOMPARE(f.Panel1->size(), QSize(320 * factor, 240 * factor));
        QCOMPARE(f.geometry().topLeft(), topLeft);
        // The bands stack below the picture without gaps. At 2x the picture ends at 480, so the
        // slider band starts there, the toolbar at 505 and the status bar at 531, ending at 550.
        QCOMPARE(f.Panel3->geometry(), QRect(0, 240 * factor, 320 * factor, 25));
        QCOMPARE(f.Panel2->geometry(), QRect(0, 240 * factor + 25, 320 * factor, 26));
        QCOMPARE(f.StatusBar->geometry(), QRect(0, 240 * factor + 51, 320 * factor, 19));
        QCOMPARE(f.VideoWindow->geometry(), f.Panel1->rect());
    }
}

void TestFormOpen::zoomWithoutVideo_data() {
    QTest::addColumn<bool>("soundFileFirst");
    QTest::addColumn<int>("key");
    QTest::addRow("before any film, Ctrl+1") << false << int(Qt::Key_1);
    QTest::addRow("before any film, Ctrl+3") << false << int(Qt::Key_3);
    QTest::addRow("after a sound file, Ctrl+2") << true << int(Qt::Key_2);
}

// With no video size known the window shrinks to its bands, as wide as its toolbar, and stays
// on the screen; a film then sizes it to the picture.
void TestFormOpen::zoomWithoutVideo() {
    QFETCH(bool, soundFileFirst);
    QFETCH(int, key);
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    // Taken before the sound file is opened, so neither the failed open nor the zoom may move the
    // window.
    const QPoint topLeft = f.geometry().topLeft();
    if (soundFileFirst) {
        h.open(filmPath(Film::AudioOnly));
        QCOMPARE(h.errorBoxes.size(), 1);
    }
    QTest::keyClick(&f, Qt::Key(key), Qt::ControlModifier);

    // A window of no width is taken off the screen: it would be hidden now.
    QVERIFY(f.windowHandle()->isVisible());
    QVERIFY(!f.testAttribute(Qt::WA_OutsideWSRange));
    QCOMPARE(f.geometry().topLeft(), topLeft);
    const int width = f.Toolbar971->width();
    // The height is the bands alone, 25 + 26 + 19 = 70, with nothing left for the picture. The
    // width is read from the toolbar, so the test follows it if buttons are added.
    QCOMPARE(f.size(), QSize(width, 70));
    QCOMPARE(f.Panel1->height(), 0);
    QCOMPARE(f.Panel3->geometry(), QRect(0, 0, width, 25));
    QCOMPARE(f.Panel2->geometry(), QRect(0, 25, width, 26));
    QCOMPARE(f.StatusBar->geometry(), QRect(0, 51, width, 19));
    for (const auto* button : f.findChildren<kit::TToolbarButton97*>()) {
        // A button's own position is relative to its parent, so it is mapped to the form before
        // the two rectangles are compared.
        const QRect inWindow(button->mapTo(&f, QPoint(0, 0)), button->size());
        QVERIFY2(f.rect().contains(inWindow), qPrintable(button->objectName()));
    }

    h.open(filmPath(Film::VideoOnly));
    QCOMPARE(f.Panel1->size(), QSize(320, 240));
    QCOMPARE(f.size(), QSize(320, 310));
    QCOMPARE(f.geometry().topLeft(), topLeft);
    QVERIFY(f.windowHandle()->isVisible());
}

void TestFormOpen::bandsFollowResize() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    h.form->resize(800, 600);
    // Delivers layout work that may still be queued, so the geometry can be read straight away.
    QCoreApplication::sendPostedEvents();
    TForm1& f = *h.form;
    // The bands keep their heights and the picture area takes the rest: 600 - 70 = 530.
    QCOMPARE(f.Panel1->geometry(), QRect(0, 0, 800, 530));
    QCOMPARE(f.Panel3->geometry(), QRect(0, 530, 800, 25));
    QCOMPARE(f.Panel2->geometry(), QRect(0, 555, 800, 26));
    QCOMPARE(f.StatusBar->geometry(), QRect(0, 581, 800, 19));
    QCOMPARE(f.StatusBar->PanelRect(0).width(), 100);
    QCOMPARE(f.StatusBar->PanelRect(1).width(), 60);
    // QRect::right() is left + width - 1, so 799 means the last panel reaches the edge of the 800
    // wide window.
    QCOMPARE(f.StatusBar->PanelRect(2).right(), 799);
    QCOMPARE(f.VideoWindow->geometry(), QRect(0, 0, 800, 530));
}

void TestFormOpen::pictureShowsFilm() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    h.open(filmPath(Film::Red));
    QVERIFY(h.waitForFrame());
    const QImage shown = h.form->VideoWindow->pictureWindow()->grab().toImage();
    const QColor centre = shown.pixelColor(shown.rect().center());
    // Bounds instead of an exact colour, since video coding and colour conversion can shift a pure
    // red slightly.
    QVERIFY2(centre.red() > 200 && centre.blue() < 60 && centre.green() < 60,
             qPrintable(centre.name()));
}

// Films of other sizes and formats opened one after the other: each one's picture is made
// ready for its own size as it opens, and shows the still's very pixels.
void TestFormOpen::filmsInTurnShownAtTheirOwnSize() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    // Fetched once and used for all four films, so the view has to keep the same picture window
    // when another film opens.
    const controls::PictureWindow* picture = h.form->VideoWindow->pictureWindow();
    const struct {
        Film film;
        QSize size; // upright, as the film was made
    } films[] = {{Film::Red, {320, 240}},
                 {Film::BarsOddSize, {321, 241}},
                 {Film::Rotated90, {240, 320}},
                 {Film::Small176x144, {176, 144}}};
    for (const auto& [film, size] : films) {
        h.open(filmPath(film));
        QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
        QCOMPARE(QSize(VideoWidth, VideoHeight), size);
        // Paused and settled first: in a running film the current frame could change between the
        // two sides of the comparison below.
        h.form->PauseExecute(h.form.get());
        QVERIFY(h.form->FilterGraph->waitForTransport(std::chrono::seconds(10)));
        // The picture may reach the window after the engine has landed, so this polls. QImage's ==
        // compares the pixels, not just the size.
        QTRY_VERIFY_WITH_TIMEOUT(picture->picture().size() == size &&
                                     picture->picture() == h.form->FilterGraph->currentFrame(),
                                 10000);
    }
}

void TestFormOpen::unusualPathOpens() {
    // In a URL, # would start a fragment and % an escape, so the path must be passed on as a plain
    // file name. The length is 12 + 220 + 4 = 236 characters, long but within the usual limit of
    // 255 for one name.
    const QString name =
        QStringLiteral("a #1 100% ü ") + QString(220, QLatin1Char('x')) + QStringLiteral(".avi");
    const QString path = tmp.filePath(name);
    // QFile::copy does not overwrite and returns false if the target exists, so this name must be
    // used only once in the directory.
    QVERIFY(QFile::copy(filmPath(Film::VideoOnly), path));
    h.open(path);
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    QCOMPARE(h.form->windowTitle(), QStringLiteral("Framelux (") + name + ")");
}

// The moc output is included below because a class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_MAIN(TestFormOpen)
#include "tst_form_open.moc"
