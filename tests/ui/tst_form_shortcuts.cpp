// The main window's shortcuts reach their commands whichever control has the focus.
#include "FormHarness.h"

#include "ActionList.h"

// keyRunsCommand swaps every action's handler for a recorder and so tests the routing of keys
// alone. The other tests leave the handlers in place and check what the commands do to the focus
// and the status panel.
class TestFormShortcuts : public QObject {
    Q_OBJECT
private slots:
    void init() { h.start(); }
    void cleanup() { h.stop(); }

    void keyRunsCommand_data();
    void keyRunsCommand();
    void focusStaysOffToolbar();
    void spaceBeforeAnyFilmPauses();
    void xStopsWhateverTheButtons();

private:
    FormHarness h;
};

void TestFormShortcuts::keyRunsCommand_data() {
    QTest::addColumn<QString>("focus");
    // Key and modifiers travel through the table as plain ints, and keyRunsCommand casts them back
    // to the Qt types.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("action");
    struct Row {
        const char* label;
        int key;
        Qt::KeyboardModifiers modifiers;
        // The object name of the action that must run, which is what the recorder notes down.
        const char* action;
    };
    const Row rows[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier, "Fullscreen"},
        {"X", Qt::Key_X, Qt::NoModifier, "Stop"},
        {"Space", Qt::Key_Space, Qt::NoModifier, "PausePlay"},
        {"Alt+X", Qt::Key_X, Qt::AltModifier, "CloseApp"},
        {"Ctrl+1", Qt::Key_1, Qt::ControlModifier, "SetZoom1"},
        {"Ctrl+2", Qt::Key_2, Qt::ControlModifier, "SetZoom2"},
        {"Ctrl+3", Qt::Key_3, Qt::ControlModifier, "SetZoom3"},
        {"Down", Qt::Key_Down, Qt::NoModifier, "DecVolume"},
        {"Up", Qt::Key_Up, Qt::NoModifier, "IncVolume"},
        {"Ctrl+B", Qt::Key_B, Qt::ControlModifier, "goStart"},
        {"End", Qt::Key_End, Qt::NoModifier, "goEnd"},
        {"Left", Qt::Key_Left, Qt::NoModifier, "goBack"},
        {"Right", Qt::Key_Right, Qt::NoModifier, "goForward"},
        {"Shift+Left", Qt::Key_Left, Qt::ShiftModifier, "PrevFrameShift"},
        {"Shift+Right", Qt::Key_Right, Qt::ShiftModifier, "NextFrameShift"},
        {"Period", Qt::Key_Period, Qt::NoModifier, "NextFrame"},
        {"Comma", Qt::Key_Comma, Qt::NoModifier, "PrevFrame"},
        {"Ctrl+S", Qt::Key_S, Qt::ControlModifier, "SaveStill"},
        {"Ctrl+O", Qt::Key_O, Qt::ControlModifier, "OpenFilm"},
        {"Ctrl+Shift+S", Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, "QuickSave"},
        {"Ctrl+C", Qt::Key_C, Qt::ControlModifier, "CopyFrame"},
        {"Ctrl+Shift+Left", Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier, ""},
        {"Ctrl+Left", Qt::Key_Left, Qt::ControlModifier, ""},
        {"Shift+Space", Qt::Key_Space, Qt::ShiftModifier, ""},
        {"Ctrl+keypad 1", Qt::Key_1, Qt::ControlModifier | Qt::KeypadModifier, ""},
        {"Shift+X", Qt::Key_X, Qt::ShiftModifier, ""},
        {"Alt+Space", Qt::Key_Space, Qt::AltModifier, ""},
        {"Home", Qt::Key_Home, Qt::NoModifier, ""},
    };
    // Crosses every key with both controls, so 28 keys give 56 rows, with names such as "Tab on
    // VideoWindow". The two strings are object names that findChild looks up. The slider matters
    // because a slider commonly uses arrow keys itself and could take them before the shortcuts
    // do.
    for (const char* focus : {"VideoWindow", "DSTrackBar"}) {
        for (const Row& row : rows)
            QTest::addRow("%s on %s", row.label, focus)
                << focus << row.key << int(row.modifiers) << row.action;
    }
}

void TestFormShortcuts::keyRunsCommand() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, action);
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    // A list instead of a flag, so that an action run twice or two actions run by one key also
    // fail the comparison. The handlers hold a reference to it and must not run after this
    // function has returned.
    QStringList ran;
    for (kit::TAction* a : f.ActionList1->Actions())
        a->OnExecute = [&ran, a](QObject*) {
            ran << a->objectName();
        };
    QWidget* target = f.findChild<QWidget*>(focus);
    target->setFocus();
    // The focus must have arrived before the key is sent, or the row would not test the control it
    // names.
    QTRY_COMPARE(QApplication::focusWidget(), target);
    // Read after the focus change and just before the key, so any difference later is the key's
    // doing.
    const int thumb = f.DSTrackBar->value();

    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Compares the complete list: exactly the one named action, or nothing at all where the row
    // names none.
    QCOMPARE(ran, action.isEmpty() ? QStringList() : QStringList{action});
    // Without an action the control may use the key itself, so the focus and the thumb are checked
    // only for keys that ran a command.
    if (!action.isEmpty()) {
        // A handled key goes no further: the focus stays and the thumb does not move.
        QCOMPARE(QApplication::focusWidget(), target);
        QCOMPARE(f.DSTrackBar->value(), thumb);
    }
}

// Walks the focus chain backwards with Shift+Tab, since plain Tab is the full-screen command. One
// press leads from the video to the slider and the next one back to the video, so the chain holds
// these two controls and no toolbar button.
void TestFormShortcuts::focusStaysOffToolbar() {
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    // QCOMPARE wants the same type on both sides, hence the casts to QWidget*.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.VideoWindow));
    QTest::keyClick(f.VideoWindow, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.DSTrackBar));
    QTest::keyClick(f.DSTrackBar, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.VideoWindow));
    // A click could also move the focus, which the keyboard walk would not show, so it is tested
    // separately.
    QTest::mouseClick(f.btnOpen, Qt::LeftButton); // the scripted dialog cancels
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.VideoWindow));
}

// With no film open, Space counts as a change to pause, not to play: the panel says Pause and no
// error box appears.
void TestFormShortcuts::spaceBeforeAnyFilmPauses() {
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    QTest::keyClick(f.VideoWindow, Qt::Key_Space);
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    QCOMPARE(h.panel(0), QStringLiteral("Pause"));
}

void TestFormShortcuts::xStopsWhateverTheButtons() {
    TForm1& f = *h.form;
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    // The premise of the test: the stop button is disabled, and yet the X key must run the stop
    // command, here with the slider focused.
    QVERIFY(!f.btnStop->isEnabled());
    f.DSTrackBar->setFocus();
    QTest::keyClick(f.DSTrackBar, Qt::Key_X);
    QCOMPARE(h.panel(0), QStringLiteral("Stop"));
}

QTEST_MAIN(TestFormShortcuts)
#include "tst_form_shortcuts.moc"
