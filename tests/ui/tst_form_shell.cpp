// The main window's life: start-up order, closing, quitting, errors and full screen.
#include "Films.h"
#include "FormHarness.h"

using fixtures::Film;
using fixtures::filmPath;

namespace {

// Records what the creation handler finds.
class ProbedForm : public TForm1 {
public:
    // Both probes start at the opposite of what the test expects, so a creation handler that never
    // ran makes the test fail instead of pass.
    bool graphActiveAtCreate = false;
    bool visibleAtCreate = true;

protected:
    // Reads the graph and the visibility before calling the base handler, so the values show the
    // state TForm1::DoCreate starts from and not what it leaves behind.
    void DoCreate() override {
        graphActiveAtCreate = FilterGraph->active();
        visibleAtCreate = isVisible();
        TForm1::DoCreate();
    }
};

} // namespace

class TestFormShell : public QObject {
    Q_OBJECT
private slots:
    void init() { h.start(); }
    void cleanup() { h.stop(); }

    void graphIsActiveBeforeCreateHandler();
    void closeClearsAndReleasesGraph();
    void altXQuitsWithoutCloseHandler();
    void errorInHandlerShowsOneBoxAndGoesOn();
    void fullScreenNeedsVideo();
    void fullScreenAndBack();
    // Qt Test pairs a slot ending in _data with the slot of the same name and runs that one once
    // per row; renaming one without the other breaks the pair.
    void fullScreenOutlivesFilmsWithoutPicture_data();
    void fullScreenOutlivesFilmsWithoutPicture();
    void closingInFullScreenEndsProgram_data();
    void closingInFullScreenEndsProgram();

private:
    FormHarness h;
};

// Makes a form of its own next to the harness's, because the probes exist only in ProbedForm.
void TestFormShell::graphIsActiveBeforeCreateHandler() {
    auto form = kit::CreateForm<ProbedForm>();
    QVERIFY(form->graphActiveAtCreate);
    QVERIFY(!form->visibleAtCreate);
    QVERIFY(form->acceptDrops());
}

// The film is still running when the window closes, so the test covers closing in mid-play: the
// window hides, the graph becomes inactive and its state drops to NotReady, with no error box on
// the way.
void TestFormShell::closeClearsAndReleasesGraph() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    h.open(filmPath(Film::VideoAudio));
    QCOMPARE(h.form->FilterGraph->state(), media::Running);
    QVERIFY(h.form->close());
    QVERIFY(!h.form->isVisible());
    QVERIFY(!h.form->FilterGraph->active());
    QCOMPARE(h.form->FilterGraph->state(), media::NotReady);
    QVERIFY(h.errorBoxes.isEmpty());
}

void TestFormShell::altXQuitsWithoutCloseHandler() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowActive(h.form.get()));
    h.open(filmPath(Film::VideoOnly));
    // The quit request ends a running event loop; run one for the key to end.
    bool timedOut = false;
    // A zero timer fires only once exec is running. Sent before that, the key's quit request would
    // find no loop to end, and exec would then wait for the deadline.
    QTimer::singleShot(0, h.form.get(), [this] {
        QTest::keyClick(h.form->VideoWindow, Qt::Key_X, Qt::AltModifier);
    });
    // The deadline turns a missing quit into a failure instead of a hang: exit(1) makes exec
    // return 1, which the comparison with 0 rejects. With the form as context object, the call is
    // dropped if the form is destroyed first.
    QTimer::singleShot(10000, h.form.get(), [&timedOut] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!timedOut);
    // The close handler did not run: the window is up and the film still plays.
    QVERIFY(h.form->isVisible());
    QVERIFY(h.form->FilterGraph->active());
    QCOMPARE(h.form->FilterGraph->state(), media::Running);
}

void TestFormShell::errorInHandlerShowsOneBoxAndGoesOn() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowActive(h.form.get()));
    // Queues the path for the open dialog, so the click on btnOpen runs the command from button to
    // error box.
    h.dialogAnswers.push_back(QStringLiteral("/nonexistent/film.avi"));
    QTest::mouseClick(h.form->btnOpen, Qt::LeftButton);
    QCOMPARE(h.errorBoxes.size(), 1);
    QCOMPARE(h.errorCaptions, QStringList{QStringLiteral("Framelux")});
    // Engine errors end with their code in brackets, as in "The file was not found ($80040303).",
    // so the ending shows that the code reached the user.
    QVERIFY(h.errorBoxes[0].endsWith(QStringLiteral(").")));
    // The program goes on: the next command works.
    h.open(filmPath(Film::VideoOnly));
    // Still one box: the count covers the whole test, so the second open added none.
    QCOMPARE(h.errorBoxes.size(), 1);
    QCOMPARE(h.panel(0), QStringLiteral("Play"));
}

void TestFormShell::fullScreenNeedsVideo() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowActive(h.form.get()));
    QTest::keyClick(h.form->VideoWindow, Qt::Key_Tab);
    QCOMPARE(h.errorBoxes.size(), 1);
    QVERIFY(h.errorBoxes[0].contains(QStringLiteral("video")));
    QVERIFY(!h.form->VideoWindow->FullScreen());
    // isWindow tells the two modes apart: the picture is a child widget inside VideoWindow
    // normally and a top-level window of its own in full screen.
    QVERIFY(!h.form->VideoWindow->pictureWindow()->isWindow());
}

void TestFormShell::fullScreenAndBack() {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowActive(h.form.get()));
    h.open(filmPath(Film::VideoOnly));
    // The same picture object is followed through the whole test; it changes between child and
    // top-level window and is not replaced.
    controls::PictureWindow* picture = h.form->VideoWindow->pictureWindow();
    QTest::keyClick(h.form->VideoWindow, Qt::Key_Tab);
    QVERIFY(h.form->VideoWindow->FullScreen());
    QVERIFY(picture->isWindow());
    QCOMPARE(picture->geometry(), QGuiApplication::primaryScreen()->geometry());
    // Keys typed on the full-screen picture still reach the commands: pause, then back.
    QVERIFY(QTest::qWaitForWindowActive(picture));
    QTest::keyClick(picture, Qt::Key_Space);
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
    // The zoom command is given during full screen, and its result, 640 by 480, is checked on
    // VideoWindow after the return.
    h.form->SetZoom2Execute(nullptr);
    QTest::keyClick(picture, Qt::Key_Tab);
    QVERIFY(!h.form->VideoWindow->FullScreen());
    QVERIFY(!picture->isWindow());
    // As a child again, the picture has its geometry in VideoWindow's coordinates, so it must
    // equal rect() and not a place on the screen.
    QCOMPARE(picture->geometry(), h.form->VideoWindow->rect());
    QCOMPARE(h.form->VideoWindow->size(), QSize(640, 480));
    QVERIFY(h.errorBoxes.isEmpty());
}

void TestFormShell::fullScreenOutlivesFilmsWithoutPicture_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");
    QTest::addRow("missing file") << QStringLiteral("/nonexistent/film.avi")
                                  << QStringLiteral("The file was not found ($80040303).");
    // This film is found but has nothing to show, so opening it already reports the missing video
    // stream, the same text that Tab gives later.
    QTest::addRow("sound only") << filmPath(Film::AudioOnly)
                                << QStringLiteral(
                                       "No video stream is connected to the renderer ($80040501).");
}

// A film without a picture takes the full-screen picture window away but not the state: Tab
// is refused with the engine's text, and the next film comes up full screen.
void TestFormShell::fullScreenOutlivesFilmsWithoutPicture() {
    QFETCH(QString, file);
    QFETCH(QString, error);
    h.form->show();
    QVERIFY(QTest::qWaitForWindowActive(h.form.get()));
    h.open(filmPath(Film::VideoOnly));
    controls::PictureWindow* picture = h.form->VideoWindow->pictureWindow();
    QTest::keyClick(h.form->VideoWindow, Qt::Key_Tab);
    QVERIFY(picture->isWindow());

    h.open(file);
    QCOMPARE(h.errorBoxes, QStringList{error});
    QVERIFY(h.form->VideoWindow->FullScreen());
    QVERIFY(!picture->isWindow());
    // Looks through every top-level widget for a full-screen window left behind; only the main
    // form may be visible. The failure message names the culprit.
    for (QWidget* window : QApplication::topLevelWidgets())
        QVERIFY2(!window->isVisible() || window == h.form.get(), qPrintable(window->objectName()));

    // The picture was the active window, and activation comes back to the form through the event
    // loop. Until then focusWidget may be null and the key would have no target.
    QTRY_VERIFY(h.form->isActiveWindow());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The first box came from opening the file, the second from the refused Tab. In both rows the
    // second text is about the missing stream, whatever the first one was.
    QCOMPARE(h.errorBoxes.size(), 2);
    QCOMPARE(h.errorBoxes[1],
             QStringLiteral("No video stream is connected to the renderer ($80040501)."));
    QVERIFY(h.form->VideoWindow->FullScreen());
    QVERIFY(!picture->isWindow());

    // No Tab is pressed here: FullScreen stayed true, so opening a film with a picture is enough
    // to bring the window up again.
    h.open(filmPath(Film::VideoOnly));
    QCOMPARE(h.errorBoxes.size(), 2);
    QVERIFY(picture->isWindow());
    QCOMPARE(picture->geometry(), QGuiApplication::primaryScreen()->geometry());
}

void TestFormShell::closingInFullScreenEndsProgram_data() {
    QTest::addColumn<bool>("onPicture");
    QTest::addRow("main window closed") << false;
    QTest::addRow("full-screen picture closed") << true;
}

// Closing the main window, or the full-screen picture that is part of it, runs the close
// handler and ends the program; the picture window goes with the graph.
void TestFormShell::closingInFullScreenEndsProgram() {
    QFETCH(bool, onPicture);
    h.form->show();
    QVERIFY(QTest::qWaitForWindowActive(h.form.get()));
    h.open(filmPath(Film::VideoOnly));
    controls::PictureWindow* picture = h.form->VideoWindow->pictureWindow();
    QTest::keyClick(h.form->VideoWindow, Qt::Key_Tab);
    QVERIFY(picture->isWindow());

    bool timedOut = false;
    // The close has to happen inside the running loop, since the quit it causes can only end a
    // loop that has started.
    QTimer::singleShot(0, h.form.get(), [&] {
        if (onPicture)
            picture->close();
        else
            h.form->close();
    });
    QTimer::singleShot(10000, h.form.get(), [&timedOut] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!timedOut);
    QVERIFY(!h.form->isVisible());
    QVERIFY(!h.form->FilterGraph->active());
    // The picture is read after the close, so the object must outlive the graph; it only stops
    // being a window.
    QVERIFY(!picture->isWindow());
    QVERIFY(h.errorBoxes.isEmpty());
}

QTEST_MAIN(TestFormShell)
#include "tst_form_shell.moc"
