#pragma once

// The X desktop as the end-to-end tests drive it: the X tools (xdotool, xwininfo, import,
// wmctrl, openbox) run as programs, and every wait has a deadline.
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QStringList>
#include <QtTest>

#include <functional>

namespace desktop {

// Waits with a real deadline. Every look at the desktop runs a program, and on a busy machine
// that takes long: QTRY_* counts only the pauses between looks.
template <typename Condition> bool eventually(Condition condition, int timeoutMs = 60000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

inline QByteArray runForBytes(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return {};
    return process.readAllStandardOutput();
}

inline bool succeeds(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

inline QString run(const QString& program, const QStringList& arguments) {
    return QString::fromLocal8Bit(runForBytes(program, arguments)).trimmed();
}

inline QString xdotool(const QStringList& arguments) {
    return run(QStringLiteral("xdotool"), arguments);
}

// Types keys into whatever window has the keyboard, as a person would.
inline void typeKey(const QString& keys) {
    xdotool({QStringLiteral("key"), keys});
}

// Sends keys to one window, whichever has the keyboard. To the window with the keyboard
// xdotool sends them as real key presses; when they end the program (Alt+X) the window is gone
// before their release, xdotool fails on it, and the keys stay down on the X server, where
// autorepeat would send them to the next program. So they are released again (a release of a
// key that is up changes nothing).
inline void sendKey(const QString& window, const QString& keys) {
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, keys});
    xdotool({QStringLiteral("keyup"), keys});
}

// The X window ids of the viewable windows whose title matches the pattern.
inline QStringList findWindows(const QString& titlePattern) {
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                    QStringLiteral("--name"), titlePattern})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The viewable window whose title is exactly the given one (a regular expression).
inline QString findWindow(const QString& title) {
    return findWindows(QLatin1Char('^') + title + QLatin1Char('$')).value(0);
}

// A window's position on the screen and the size of its client area.
inline QRect windowGeometry(const QString& window) {
    static const QRegularExpression pattern(
        QStringLiteral("Position: (-?\\d+),(-?\\d+).*Geometry: (\\d+)x(\\d+)"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto match = pattern.match(xdotool({QStringLiteral("getwindowgeometry"), window}));
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt(),
            match.captured(4).toInt()};
}

inline QSize screenSize() {
    const QStringList size =
        xdotool({QStringLiteral("getdisplaygeometry")}).split(QLatin1Char(' '));
    return size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
}

// The named, viewable windows that cover the whole screen (one xdotool for all of them).
inline QStringList coveringWindows() {
    static const QRegularExpression pattern(QStringLiteral(
        "Window (\\d+)\\s+Position: -?\\d+,-?\\d+[^\\n]*\\s+Geometry: (\\d+)x(\\d+)"));
    const QSize screen = screenSize();
    const QString windows = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--name"), QStringLiteral("."),
                                     QStringLiteral("getwindowgeometry"), QStringLiteral("%@")});
    QStringList covering;
    for (const auto& match : pattern.globalMatch(windows)) {
        if (match.captured(2).toInt() >= screen.width() &&
            match.captured(3).toInt() >= screen.height())
            covering << match.captured(1);
    }
    return covering;
}

inline QString mapState(const QString& window) {
    static const QRegularExpression pattern(QStringLiteral("Map State: (\\w+)"));
    return pattern.match(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}))
        .captured(1);
}

// What the window shows (its client area), or the whole screen for "root".
inline QImage screenshot(const QString& window) {
    return QImage::fromData(
               runForBytes(QStringLiteral("import"),
                           {QStringLiteral("-window"), window, QStringLiteral("png:-")}),
               "PNG")
        .convertToFormat(QImage::Format_RGB32);
}

// A window manager for the tests that need one (Alt+F4, a close from outside, stacking).
class WindowManager {
public:
    WindowManager() = default;
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    ~WindowManager() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(10000);
    }

    // Starts it and waits until it manages the screen; says why not when it does not.
    bool start() {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        if (m_process.waitForStarted() &&
            QTest::qWaitFor(
                [] { return succeeds(QStringLiteral("wmctrl"), {QStringLiteral("-m")}); }, 30000))
            return true;
        qWarning().noquote() << "openbox did not start:" << m_process.state()
                             << m_process.exitCode() << m_process.readAll();
        return false;
    }

private:
    QProcess m_process;
};

// Waits until the picture stops changing (a paused film may still show one late frame); null
// if it never does.
inline QImage steadyPicture(const std::function<QImage()>& capture) {
    QImage last = capture();
    QImage picture;
    const bool steady = QTest::qWaitFor(
        [&] {
            picture = capture();
            const bool same = !picture.isNull() && picture == last;
            last = picture;
            return same;
        },
        30000);
    return steady ? picture : QImage();
}

inline QString focusedWindow() {
    return xdotool({QStringLiteral("getwindowfocus")});
}

// Puts a window on top and gives it the keyboard, with or without a window manager; false if
// it never gets the keyboard. Asked again while it has not: a window just mapped may refuse.
inline bool bringUp(const QString& window) {
    xdotool({QStringLiteral("windowraise"), window});
    return QTest::qWaitFor(
        [&window] {
            if (focusedWindow() == window)
                return true;
            xdotool({QStringLiteral("windowactivate"), window}); // refused without one
            xdotool({QStringLiteral("windowfocus"), window});
            return focusedWindow() == window;
        },
        30000);
}

// ---- The program ----

// Starts the program and returns its main window, or nothing.
inline QString launch(QProcess& framelux) {
    framelux.setProcessChannelMode(QProcess::ForwardedChannels);
    framelux.start(qEnvironmentVariable("FRAMELUX_BINARY"), {});
    if (!framelux.waitForStarted())
        return {};
    QString window;
    if (!QTest::qWaitFor(
            [&window] { return !(window = findWindow(QStringLiteral("Framelux"))).isEmpty(); },
            60000))
        return {};
    return window;
}

// Whether the program ended by itself, normally and with exit code 0.
inline bool endsWithZero(QProcess& framelux) {
    return framelux.waitForFinished(60000) && framelux.exitStatus() == QProcess::NormalExit &&
           framelux.exitCode() == 0;
}

// The file dialogs: the platform's default titles, as we set none.
inline QString fileDialog() {
    return findWindow(QStringLiteral("(Open|Save As)"));
}

// Waits for a file dialog and gives it the keyboard, so that typed keys reach it and not
// the main window (whose shortcuts would take them).
inline bool focusFileDialog() {
    QString dialog;
    if (!QTest::qWaitFor([&dialog] { return !(dialog = fileDialog()).isEmpty(); }, 60000))
        return false;
    return bringUp(dialog);
}

// Clicks a toolbar button by its x within the toolbar: the toolbar band lies 25 rows below
// the video area, above the 19 of the status bar, and its items start after a 2 + 9 pixel
// edge and grip.
inline void clickToolbar(const QString& window, int buttonX) {
    const int videoHeight = windowGeometry(window).height() - 70;
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window,
             QString::number(11 + buttonX + 11), QString::number(videoHeight + 25 + 2 + 11)});
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
}

// Opens a file through the open button and the real file dialog, as a person would.
inline bool openFile(const QString& window, const QString& path) {
    if (!bringUp(window)) {
        qWarning("the main window never got the keyboard");
        return false;
    }
    clickToolbar(window, 167); // btnOpen
    if (!focusFileDialog()) {
        qWarning("no open dialog came up, or it never got the keyboard");
        return false;
    }
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), path});
    typeKey(QStringLiteral("Return"));
    if (!QTest::qWaitFor([] { return fileDialog().isEmpty(); }, 60000)) {
        qWarning("the open dialog stayed");
        return false;
    }
    return true;
}

// The default error box, captioned with the application title.
inline QString errorBox() {
    return findWindow(QStringLiteral("Framelux"));
}

inline bool dismissErrorBox() {
    QString box;
    if (!QTest::qWaitFor([&box] { return !(box = errorBox()).isEmpty(); }, 60000) || !bringUp(box))
        return false;
    typeKey(QStringLiteral("Return"));
    return QTest::qWaitFor([] { return errorBox().isEmpty(); }, 60000);
}

} // namespace desktop
