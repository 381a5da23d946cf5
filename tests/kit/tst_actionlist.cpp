/*
 * Checks that a command list watching a window runs the right command for a key and keeps that key
 * from the focused control. MainWindow builds a window with two controls, fills the list from
 * kCommands and binds Qt shortcuts to the same keys; press() then sends a key through the native
 * window, as a real one would come. The outcome is read from the names collected in ran, the
 * counter of Qt shortcuts and a KeySpy on the control. The window has to be shown and active, with
 * the focus set, before press() is called.
 */
#include "ActionList.h"
#include "Application.h"

#include "KitTest.h"

#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QShortcut>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

using kit::TActionList;
using kit::TShortCut;

namespace {

// Typed as Qt::KeyboardModifiers, the flag set: test data columns check the exact type, and a bare
// Qt::ShiftModifier is a single enumerator, not a set.
constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;
constexpr Qt::KeyboardModifiers kShift = Qt::ShiftModifier;
constexpr Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers kAlt = Qt::AltModifier;
constexpr Qt::KeyboardModifiers kKeypad = Qt::KeypadModifier;

// One command per kind of key the list must tell apart: plain keys, a letter (either case),
// Alt and Ctrl chords, the arrows and the navigation keys; and one command without a key.
struct Command {
    const char* name;
    TShortCut shortCut;
};
// X is bound both plain and with Alt, and B only with Ctrl, so a match on the key code alone would
// run a wrong command.
const Command kCommands[] = {
    {"onTab", {Qt::Key_Tab, kNone}},   {"noKey", {}},
    {"onX", {Qt::Key_X, kNone}},       {"onSpace", {Qt::Key_Space, kNone}},
    {"onAltX", {Qt::Key_X, kAlt}},     {"onCtrl1", {Qt::Key_1, kCtrl}},
    {"onDown", {Qt::Key_Down, kNone}}, {"onUp", {Qt::Key_Up, kNone}},
    {"onCtrlB", {Qt::Key_B, kCtrl}},   {"onEnd", {Qt::Key_End, kNone}},
    {"onLeft", {Qt::Key_Left, kNone}}, {"onRight", {Qt::Key_Right, kNone}},
};

// Counts the presses of one key that reach a widget, i.e. that the list let through.
class KeySpy : public QObject {
public:
    KeySpy(QWidget* target, int key) : m_key(key) { target->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The test for the key leaves out the presses of Shift, Ctrl or Alt themselves, which
        // QTest sends ahead of a chord: Ctrl+2 arrives as Ctrl, then 2, and counts once.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == m_key)
            ++count;
        // False lets the event go on to the target, so watching changes nothing.
        return false;
    }

private:
    int m_key;
};

// A window like the main one: a focusable control, a slider, the command table,
// and Qt shortcuts on the same keys that must never fire.
struct MainWindow {
    QWidget window;
    // Children of window, which deletes them. Being a later member, list is destroyed before the
    // window it watches.
    QLineEdit* edit = new QLineEdit(&window);
    QSlider* slider = new QSlider(Qt::Horizontal, &window);
    TActionList list;
    QStringList ran;
    int qtShortcutsFired = 0;

    MainWindow() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(edit);
        layout->addWidget(slider);
        edit->setObjectName(QStringLiteral("edit"));
        slider->setObjectName(QStringLiteral("slider"));
        slider->setFocusPolicy(Qt::StrongFocus);
        slider->setRange(0, 100);
        slider->setValue(50);
        for (const Command& c : kCommands) {
            const QString name = QString::fromLatin1(c.name);
            // The handler checks that the list passes the command itself as sender. A failing
            // QCOMPARE leaves just the handler, so the name is then missing from ran as well.
            list.Add(name, name, c.shortCut, [this, name](QObject* sender) {
                QCOMPARE(sender->objectName(), name);
                ran << name;
            });
            // A command without a key gets no Qt shortcut. The others get a rival on the same key:
            // if the list let Alt+X through, Qt's shortcut map would fire it and the counter would
            // show it.
            if (!c.shortCut.IsNone()) {
                auto* qtShortcut = new QShortcut(
                    QKeySequence(QKeyCombination(c.shortCut.modifiers, Qt::Key(c.shortCut.key))),
                    &window);
                QObject::connect(qtShortcut, &QShortcut::activated, [this] { ++qtShortcutsFired; });
            }
        }
        list.Watch(&window);
    }

    // Returns false when the window does not become active in time. The focus is set only
    // afterwards, as hasFocus() is true only for a control in the active window.
    bool showAndFocus(QWidget* focus) {
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window))
            return false;
        focus->setFocus();
        return focus->hasFocus();
    }
    QWidget* widget(const QString& name) { return window.findChild<QWidget*>(name); }
};

// Sends press and release through the QWindow, not to a widget, so Qt itself picks the receiver,
// asks its shortcut map and respects modal windows. The window must have been shown, since
// windowHandle() is null before that.
void press(QWidget* window, int key, Qt::KeyboardModifiers mods, const QString& text = {}) {
    QTest::sendKeyEvent(QTest::Click, window->windowHandle(), Qt::Key(key), text, mods);
}

} // namespace

// QtTest runs init() and cleanup() around every test and every data row, so each row starts with
// an empty m_boxes and ends without the hook. Tests build their own MainWindow, so no focus or
// list carries over.
class TestActionList : public QObject {
    Q_OBJECT

    QStringList m_boxes;

private slots:
    void init() {
        kittest::failOnWarnings();
        m_boxes.clear();
        // Error texts land in m_boxes instead of a real modal box, which would wait for a click.
        // The hook holds this, so cleanup() takes it out again.
        kit::Application().SetErrorBoxHook(
            [this](const QString&, const QString& text) { m_boxes << text; });
    }
    void cleanup() { kit::Application().SetErrorBoxHook({}); }

    void dispatch_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("mods");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("action"); // empty: none, and the key reaches the control
        struct Case {
            const char* tag;
            int key;
            Qt::KeyboardModifiers mods;
            const char* text;
            const char* action;
        };
        // The rows sound out what a match depends on. Caps Lock changes only the text, from "x" to
        // "X", and still runs onX, while Shift+X sends the same text with a modifier and runs
        // nothing. The keypad flag is no hindrance for End, yet Ctrl+keypad 1 is not Ctrl+1.
        const Case cases[] = {
            {"Tab", Qt::Key_Tab, kNone, "\t", "onTab"},
            {"X", Qt::Key_X, kNone, "x", "onX"},
            {"X with Caps Lock", Qt::Key_X, kNone, "X", "onX"},
            {"Space", Qt::Key_Space, kNone, " ", "onSpace"},
            {"Alt+X", Qt::Key_X, kAlt, "", "onAltX"},
            {"Ctrl+1", Qt::Key_1, kCtrl, "", "onCtrl1"},
            {"Ctrl+2", Qt::Key_2, kCtrl, "", ""},
            {"Down", Qt::Key_Down, kNone, "", "onDown"},
            {"Up", Qt::Key_Up, kNone, "", "onUp"},
            {"Ctrl+B", Qt::Key_B, kCtrl, "", "onCtrlB"},
            {"End", Qt::Key_End, kNone, "", "onEnd"},
            {"keypad End", Qt::Key_End, kKeypad, "", "onEnd"},
            {"Left", Qt::Key_Left, kNone, "", "onLeft"},
            {"Right", Qt::Key_Right, kNone, "", "onRight"},
            {"Shift+Left", Qt::Key_Left, kShift, "", ""},
            {"Ctrl+Left", Qt::Key_Left, kCtrl, "", ""},
            {"Shift+Space", Qt::Key_Space, kShift, " ", ""},
            {"Ctrl+keypad 1", Qt::Key_1, kCtrl | kKeypad, "", ""},
            {"1", Qt::Key_1, kNone, "1", ""},
            {"Shift+X", Qt::Key_X, kShift, "X", ""},
            {"Ctrl+X", Qt::Key_X, kCtrl, "", ""},
            {"Alt+Shift+X", Qt::Key_X, kAlt | kShift, "", ""},
            {"B", Qt::Key_B, kNone, "b", ""},
            {"Shift+Tab", Qt::Key_Backtab, kShift, "", ""},
            {"Home", Qt::Key_Home, kNone, "", ""},
        };
        for (const char* focus : {"edit", "slider"}) {
            for (const Case& c : cases)
                QTest::addRow("%s, %s", focus, c.tag)
                    << focus << c.key << c.mods << c.text << c.action;
        }
    }
    void dispatch() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, mods);
        QFETCH(QString, text);
        QFETCH(QString, action);
        MainWindow w;
        QVERIFY(w.showAndFocus(w.widget(focus)));
        KeySpy reached(w.widget(focus), key);

        press(&w.window, key, mods, text);

        QCOMPARE(w.ran, action.isEmpty() ? QStringList() : QStringList{action});
        // A matched key goes no further; any other goes on as usual, to the control or to
        // Qt's own shortcut map (which takes Ctrl+keypad 1 for the window's Ctrl+1).
        QCOMPARE(reached.count + w.qtShortcutsFired, action.isEmpty() ? 1 : 0);
        QVERIFY(m_boxes.isEmpty());
    }

    void sliderKeepsItsValue_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("mods");
        QTest::addColumn<int>("value");
        // The list stops these five keys, so the slider stays at its starting value of 50; the
        // int() casts match the column's type.
        QTest::addRow("Left") << int(Qt::Key_Left) << kNone << 50;
        QTest::addRow("Right") << int(Qt::Key_Right) << kNone << 50;
        QTest::addRow("Up") << int(Qt::Key_Up) << kNone << 50;
        QTest::addRow("Down") << int(Qt::Key_Down) << kNone << 50;
        QTest::addRow("End") << int(Qt::Key_End) << kNone << 50;
        // Keys that are no shortcut still move the thumb.
        QTest::addRow("Home") << int(Qt::Key_Home) << kNone << 0;
        // The list binds the arrows without modifiers only, so these reach the slider, which moves
        // by its single step of 1: 50 - 1 = 49 and 50 + 1 = 51.
        QTest::addRow("Shift+Left") << int(Qt::Key_Left) << kShift << 49;
        QTest::addRow("Ctrl+Right") << int(Qt::Key_Right) << kCtrl << 51;
    }
    void sliderKeepsItsValue() {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, mods);
        QFETCH(int, value);
        MainWindow w;
        QVERIFY(w.showAndFocus(w.slider));
        press(&w.window, key, mods);
        QCOMPARE(w.slider->value(), value);
    }

    void tabIsAShortcutShiftTabMovesTheFocus() {
        MainWindow w;
        QVERIFY(w.showAndFocus(w.edit));
        press(&w.window, Qt::Key_Tab, kNone, QStringLiteral("\t"));
        QCOMPARE(QApplication::focusWidget(), w.edit);
        QCOMPARE(w.ran, QStringList{QStringLiteral("onTab")});

        // Going back from the first of two focusable controls wraps round to the second, so the
        // focus lands on the slider.
        press(&w.window, Qt::Key_Backtab, kShift);
        QCOMPARE(QApplication::focusWidget(), w.slider);
        press(&w.window, Qt::Key_Tab, kNone, QStringLiteral("\t"));
        QCOMPARE(QApplication::focusWidget(), w.slider);
        QCOMPARE(w.ran.size(), 2);
    }

    void throwingHandlerShowsOneBoxAndTheKeyIsHandled() {
        MainWindow w;
        w.list.Find(QStringLiteral("onLeft"))->OnExecute = [](QObject*) {
            throw std::runtime_error("Kein Film geladen");
        };
        QVERIFY(w.showAndFocus(w.slider));
        KeySpy reached(w.slider, Qt::Key_Left);

        press(&w.window, Qt::Key_Left, kNone);
        // The box shows the exception's text with a full stop added. The key counts as handled all
        // the same: the slider neither sees it nor moves.
        QCOMPARE(m_boxes, QStringList{QStringLiteral("Kein Film geladen.")});
        QCOMPARE(reached.count, 0);
        QCOMPARE(w.slider->value(), 50);

        // The next key is dispatched as usual.
        press(&w.window, Qt::Key_Right, kNone);
        QCOMPARE(w.ran, QStringList{QStringLiteral("onRight")});
        QCOMPARE(m_boxes.size(), 1);
    }

    void autoRepeatRunsOncePerRepeat() {
        MainWindow w;
        QVERIFY(w.showAndFocus(w.slider));
        QWindow* handle = w.window.windowHandle();
        // One press, three repeats and one release: 1 + 3 = 4 runs, the release adding none.
        // simulateEvent() is used since press() cannot mark a key as repeated.
        QTest::simulateEvent(handle, true, Qt::Key_Up, kNone, QString(), false);
        for (int i = 0; i < 3; ++i)
            QTest::simulateEvent(handle, true, Qt::Key_Up, kNone, QString(), true);
        QTest::simulateEvent(handle, false, Qt::Key_Up, kNone, QString(), false);
        QCOMPARE(w.ran.size(), 4);
        QCOMPARE(w.ran.count(QStringLiteral("onUp")), 4);
    }

    // While a modal window is open, keys belong to it; even a key that does reach the main
    // window (sent to its control directly) runs nothing.
    void nothingFiresWhileAModalDialogIsOpen() {
        MainWindow w;
        QVERIFY(w.showAndFocus(w.edit));
        QDialog dialog(&w.window);
        auto* inDialog = new QLineEdit(&dialog);
        // Shows that the driver got through its keys; without that an empty ran would prove
        // nothing.
        bool sent = false;
        kittest::OnNextModal<QDialog> driver([&](QDialog* shown) {
            inDialog->setFocus();
            for (int key : {Qt::Key_Space, Qt::Key_X, Qt::Key_Left, Qt::Key_Tab}) {
                press(shown, key, kNone);
                QTest::keyClick(w.edit, Qt::Key(key));
                QTest::keyClick(w.slider, Qt::Key(key));
            }
            sent = true;
            shown->reject();
        });
        dialog.exec();
        QVERIFY(sent);
        QVERIFY(w.ran.isEmpty());

        // Once it is closed the shortcuts work again.
        QVERIFY(w.showAndFocus(w.edit));
        press(&w.window, Qt::Key_X, kNone, QStringLiteral("x"));
        QCOMPARE(w.ran, QStringList{QStringLiteral("onX")});
    }

    void nothingFiresInADisabledWindow() {
        MainWindow w;
        QVERIFY(w.showAndFocus(w.edit));
        w.window.setEnabled(false);
        // Sent straight to the control: Qt itself would not deliver it.
        QKeyEvent x(QEvent::KeyPress, Qt::Key_X, kNone, QStringLiteral("x"));
        QApplication::sendEvent(w.edit, &x);
        QVERIFY(w.ran.isEmpty());
    }

    // The full-screen picture is a top-level window of its own: watched, it dispatches too.
    void watchesAnyTopLevelWindow() {
        MainWindow w;
        QVERIFY(w.showAndFocus(w.edit));
        // Held by pointer so that it can be destroyed midway while still being watched.
        auto picture = std::make_unique<QWidget>();
        picture->setFocusPolicy(Qt::StrongFocus);
        QWidget unwatched;
        unwatched.setFocusPolicy(Qt::StrongFocus);
        w.list.Watch(picture.get());

        picture->show();
        QVERIFY(QTest::qWaitForWindowActive(picture.get()));
        press(picture.get(), Qt::Key_Tab, kNone, QStringLiteral("\t"));
        QCOMPARE(w.ran, QStringList{QStringLiteral("onTab")});

        unwatched.show();
        QVERIFY(QTest::qWaitForWindowActive(&unwatched));
        press(&unwatched, Qt::Key_Tab, kNone, QStringLiteral("\t"));
        QCOMPARE(w.ran.size(), 1);

        // A destroyed window drops out of the list; the main window still dispatches.
        picture.reset();
        QVERIFY(w.showAndFocus(w.edit));
        press(&w.window, Qt::Key_Space, kNone, QStringLiteral(" "));
        QCOMPARE(w.ran.size(), 2);
    }
};

QTEST_MAIN(TestActionList)
#include "tst_actionlist.moc"
