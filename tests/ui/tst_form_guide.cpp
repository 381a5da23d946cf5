// What a newcomer finds: each toolbar button names its command and its key, also while it is
// disabled; the empty video area says how to get a film into it, and only while there is none;
// the open dialog's first entry lists the films people have.
#include "ActionList.h"
#include "Films.h"
#include "FormHarness.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QToolTip>

using fixtures::Film;
using fixtures::filmPath;

namespace {
// Whether the picture shows the hint's light grey text anywhere.
bool showsText(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 100 && std::abs(c.red() - c.blue()) < 30 &&
                std::abs(c.red() - c.green()) < 30)
                return true;
        }
    }
    return false;
}
} // namespace

class TestFormGuide : public QObject {
    Q_OBJECT
private slots:
    void init() { h.start(); }
    void cleanup() { h.stop(); }

    void tooltipsNameCommandAndKey_data();
    void tooltipsNameCommandAndKey();
    void hintOnlyWithoutFilm();
    void openDialogListsTodaysFilms_data();
    void openDialogListsTodaysFilms();

private:
    FormHarness h;
};

void TestFormGuide::tooltipsNameCommandAndKey_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("tip");
    // The action the tooltip's key runs, where the key table has it already.
    QTest::addColumn<QString>("action");
    QTest::addRow("play") << "btnPlay"
                          << "Play (Space)"
                          << "PausePlay";
    QTest::addRow("pause") << "btnPause"
                           << "Pause (Space)"
                           << "PausePlay";
    QTest::addRow("stop") << "btnStop"
                          << "Stop (X)"
                          << "Stop";
    QTest::addRow("start") << "btnGoStart"
                           << "Go to start (Ctrl+B)"
                           << "goStart";
    QTest::addRow("back") << "btnGoBack"
                          << "Step back (Left)"
                          << "goBack";
    QTest::addRow("forward") << "btnGoForward"
                             << "Step forward (Right)"
                             << "goForward";
    QTest::addRow("end") << "btnGoEnd"
                         << "Go to end (End)"
                         << "goEnd";
    QTest::addRow("open") << "btnOpen"
                          << "Open a film (Ctrl+O)"
                          << "OpenFilm";
    QTest::addRow("save") << "btnSave"
                          << "Save the frame shown (Ctrl+S)"
                          << "SaveStill";
    QTest::addRow("help") << "btnHelp"
                          << "Help" << QString();
}

// Shown as a user sees it: the pointer resting on the button, before any film, when all but
// open and help are disabled.
void TestFormGuide::tooltipsNameCommandAndKey() {
    QFETCH(QString, button);
    QFETCH(QString, tip);
    QFETCH(QString, action);
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    auto* target = f.findChild<kit::TToolbarButton97*>(button);
    QVERIFY(target != nullptr);
    const QPoint at = target->rect().center();
    QHelpEvent hover(QEvent::ToolTip, at, target->mapToGlobal(at));
    QCoreApplication::sendEvent(target, &hover);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), tip);
    QToolTip::hideText();

    // The key named is the one that runs the command.
    static const QRegularExpression keyInTip(QStringLiteral("\\((.+)\\)$"));
    const QString key = keyInTip.match(tip).captured(1);
    if (action.isEmpty())
        return;
    const QKeySequence sequence = QKeySequence::fromString(key, QKeySequence::PortableText);
    QCOMPARE(sequence.count(), 1);
    const QKeyCombination combination = sequence[0];
    const QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
    const kit::TAction* matched = f.ActionList1->Match(press);
    QVERIFY2(matched != nullptr, qPrintable(key));
    QCOMPARE(matched->objectName(), action);
}

void TestFormGuide::hintOnlyWithoutFilm() {
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.VideoWindow->Hint(), QStringLiteral("Film hierher ziehen oder mit Strg+O öffnen"));
    QVERIFY(showsText(f.VideoWindow->grab().toImage()));

    h.open(filmPath(Film::Blue));
    QVERIFY(h.waitForFrame());
    QTRY_VERIFY(!f.VideoWindow->pictureWindow()->picture().isNull());
    QVERIFY(!showsText(f.VideoWindow->grab().toImage()));
    // Paused, where a still is taken: the picture window covers the whole area.
    f.PauseExecute(nullptr);
    QVERIFY(!showsText(f.VideoWindow->grab().toImage()));

    // The film is gone after a file that cannot be played: the hint is back.
    QTemporaryDir dir;
    h.open(dir.filePath(QStringLiteral("missing.avi")));
    QCOMPARE(h.errorBoxes.size(), 1);
    QVERIFY(showsText(f.VideoWindow->grab().toImage()));
}

void TestFormGuide::openDialogListsTodaysFilms_data() {
    QTest::addColumn<QString>("name");
    for (const char* name :
         {"clip.mpg", "clip.avi", "clip.asf", "clip.mov", "clip.mp2", "clip.mpeg", "clip.mp4",
          "clip.m4v", "clip.mkv", "clip.webm", "clip.ts", "clip.mts", "clip.m2ts", "clip.ogv",
          "clip.flv", "clip.wmv", "clip.3gp", "CLIP.MP4"})
        QTest::addRow("%s", name) << QString::fromLatin1(name);
}

// The first entry keeps its name and is chosen when the dialog opens; the second lists every
// file.
void TestFormGuide::openDialogListsTodaysFilms() {
    QFETCH(QString, name);
    h.dialogAnswers.push_back(QString());
    int filterIndex = 0;
    QStringList filters;
    kit::TFileDialog::SetHook([&](const kit::TFileDialog& dialog) -> std::optional<QString> {
        filterIndex = dialog.FilterIndex;
        filters = dialog.QtNameFilters();
        return std::nullopt;
    });
    h.form->btnOpen->click();
    QCOMPARE(filterIndex, 1);
    QCOMPARE(filters.size(), 2);
    QVERIFY2(filters[0].startsWith(
                 QStringLiteral("Video-Dateien (*.mpg *.avi *.asf *.mov *.mp2 *.mpeg ")),
             qPrintable(filters[0]));
    QCOMPARE(filters[1], QStringLiteral("Alle Dateien (*)"));
    // As Qt's dialog matches a name: case aside, against each pattern.
    static const QRegularExpression entry(QStringLiteral("^[^(]+\\((.*)\\)$"));
    const QStringList patterns = entry.match(filters[0]).captured(1).split(QLatin1Char(' '));
    QVERIFY(std::any_of(patterns.begin(), patterns.end(), [&name](const QString& pattern) {
        return QRegularExpression::fromWildcard(pattern, Qt::CaseInsensitive)
            .match(name)
            .hasMatch();
    }));
}

QTEST_MAIN(TestFormGuide)
#include "tst_form_guide.moc"
