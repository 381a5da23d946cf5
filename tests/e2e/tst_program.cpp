// The real program on a real X server: it starts, opens a film through the real file dialog,
// zooms, saves a still (JPEG, then PNG) through the real save dialog and quits on Alt+X; a zoom
// before any film leaves its window on the screen; installed, it starts through its link on the
// PATH and shows its help text. Films named on its command line open as a drop of them. A staged
// install (DESTDIR, as a package build does it) puts every file below the stage and lists each
// under its final path.
#include "Desktop.h"
#include "Films.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

QString xdotool(const QStringList& arguments) {
    return run(QStringLiteral("xdotool"), arguments);
}

// The X window id of the visible window whose title is exactly the given one; of the given
// process only, when one is given.
QString findWindow(const QString& title, qint64 pid = 0) {
    QStringList arguments{QStringLiteral("search"), QStringLiteral("--all"),
                          QStringLiteral("--onlyvisible")};
    if (pid != 0)
        arguments << QStringLiteral("--pid") << QString::number(pid);
    arguments << QStringLiteral("--name") << QLatin1Char('^') + title + QLatin1Char('$');
    return run(QStringLiteral("xdotool"), arguments).section(QLatin1Char('\n'), 0, 0);
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (run under xvfb-run)");
    }
    void startsAndQuitsOnAltX();
    void opensZoomsAndSavesAStill();
    void zoomBeforeAnyFilmKeepsWindow();
    void opensFilesGivenOnTheCommandLine();
    void installedProgramShowsItsHelp();
    void stagedInstallListsFinalPaths();

private:
    // Starts the program and finds its main window by its title.
    void launch(QProcess& framelux, QString& window, const QStringList& arguments = {},
                const QString& title = QStringLiteral("Framelux"));
};

void TestProgram::launch(QProcess& framelux, QString& window, const QStringList& arguments,
                         const QString& title) {
    framelux.setProcessChannelMode(QProcess::ForwardedChannels);
    framelux.start(qEnvironmentVariable("FRAMELUX_BINARY"), arguments);
    QVERIFY(framelux.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!(window = findWindow(title)).isEmpty(), 60000);
}

namespace {

// The open file dialog: the platform's default titles, as we set none.
QString fileDialog() {
    return findWindow(QStringLiteral("(Open|Save As)"));
}

bool dialogOpen() {
    return !fileDialog().isEmpty();
}

// Waits for a file dialog and gives it the keyboard, so that typed keys reach it and not
// the main window (whose shortcuts would take them).
bool focusFileDialog() {
    QString dialog;
    if (!QTest::qWaitFor([&dialog] { return !(dialog = fileDialog()).isEmpty(); }, 60000))
        return false;
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog});
    return true;
}

// Clicks a toolbar button by its x within the toolbar: the toolbar band starts 25 rows below
// the video area, and its items after a 2 + 9 pixel edge and grip.
void clickToolbar(const QString& window, int videoHeight, int buttonX) {
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window,
             QString::number(11 + buttonX + 11), QString::number(videoHeight + 25 + 2 + 11)});
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
}
} // namespace

void TestProgram::startsAndQuitsOnAltX() {
    QProcess framelux;
    QString window;
    launch(framelux, window);
    if (QTest::currentTestFailed())
        return;
    const QString geometry =
        run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
    QVERIFY2(geometry.contains(QStringLiteral("368x330")), qPrintable(geometry));
    run(QStringLiteral("xdotool"),
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    run(QStringLiteral("xdotool"),
        {QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("alt+x")});
    QVERIFY(framelux.waitForFinished(60000));
    QCOMPARE(framelux.exitStatus(), QProcess::NormalExit);
    QCOMPARE(framelux.exitCode(), 0);
}

void TestProgram::opensZoomsAndSavesAStill() {
    const QString film = fixtures::filmPath(fixtures::Film::Red);
    const QString still = film.left(film.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".jpg");
    QFile::remove(still);

    // Where Qt's file dialog would keep its state, QtProject.conf: the program keeps no
    // settings.
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    QProcess framelux;
    framelux.setProcessEnvironment(environment);
    QString window;
    launch(framelux, window);
    if (QTest::currentTestFailed())
        return;

    clickToolbar(window, 260, 167); // btnOpen
    QVERIFY(focusFileDialog());
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), film});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(!findWindow(QStringLiteral("Framelux \\(red-v1.avi\\)")).isEmpty(),
                             60000);

    QTRY_VERIFY_WITH_TIMEOUT(!dialogOpen(), 60000);
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("ctrl+2")});
    QTRY_VERIFY_WITH_TIMEOUT(
        xdotool({QStringLiteral("getwindowgeometry"), window}).contains(QStringLiteral("640x550")),
        60000);

    clickToolbar(window, 480, 190); // btnSave: the dialog proposes the film's path with ".jpg"
    QVERIFY(focusFileDialog());
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(still), 60000);
    const QImage saved(still);
    QCOMPARE(saved.size(), QSize(320, 240));
    QVERIFY(saved.pixelColor(160, 120).red() > 200);

    // Again, as a PNG: the name typed over the proposal, with keys.
    QTemporaryDir stills;
    QVERIFY(stills.isValid());
    const QString png = stills.filePath(QStringLiteral("still.png"));
    clickToolbar(window, 480, 190);
    QVERIFY(focusFileDialog());
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), png});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(png), 60000);
    QFile pngFile(png);
    QVERIFY(pngFile.open(QIODevice::ReadOnly));
    QVERIFY(pngFile.read(8) == QByteArray("\x89PNG\r\n\x1a\n", 8));
    pngFile.close();
    const QImage savedPng(png);
    QCOMPARE(savedPng.size(), QSize(320, 240));
    const QColor centre = savedPng.pixelColor(160, 120);
    QVERIFY2(centre.red() > 200 && centre.green() < 40 && centre.blue() < 40,
             qPrintable(centre.name()));

    // Ctrl+C: the same frame on the clipboard, read back as PNG by a program of its own.
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("ctrl+c")});
    QImage copied;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QProcess xclip;
            xclip.start(QStringLiteral("xclip"),
                        {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                         QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-o")});
            if (!xclip.waitForFinished(10000) || xclip.exitCode() != 0)
                return false;
            copied = QImage::fromData(xclip.readAllStandardOutput(), "PNG");
            return !copied.isNull();
        }(),
        60000);
    // Pixel for pixel (the two files differ in what else they say: the still's names sRGB).
    QCOMPARE(copied.size(), savedPng.size());
    const QImage copiedRgb = copied.convertToFormat(QImage::Format_RGB32);
    const QImage stillRgb = savedPng.convertToFormat(QImage::Format_RGB32);
    int differing = 0;
    for (int y = 0; y < stillRgb.height(); ++y) {
        for (int x = 0; x < stillRgb.width(); ++x)
            differing += qRgb(qRed(copiedRgb.pixel(x, y)), qGreen(copiedRgb.pixel(x, y)),
                              qBlue(copiedRgb.pixel(x, y))) != qRgb(qRed(stillRgb.pixel(x, y)),
                                                                    qGreen(stillRgb.pixel(x, y)),
                                                                    qBlue(stillRgb.pixel(x, y)));
    }
    QCOMPARE(differing, 0);

    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("alt+x")});
    QVERIFY(framelux.waitForFinished(60000));
    QCOMPARE(framelux.exitCode(), 0);
    QFile::remove(still);
    // (The sound server's client library leaves its own link there; that one is not ours.)
    QVERIFY(!QFile::exists(config.filePath(QStringLiteral("QtProject.conf"))));
}

// Ctrl+1 before any film: the window shrinks to its bands and stays mapped, with the whole
// toolbar in reach; a film opened through its open button sizes it to the picture.
void TestProgram::zoomBeforeAnyFilmKeepsWindow() {
    const QString film = fixtures::filmPath(fixtures::Film::Red);
    QProcess framelux;
    QString window;
    launch(framelux, window);
    if (QTest::currentTestFailed())
        return;

    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("ctrl+1")});
    const auto viewable = [&window] {
        return desktop::mapState(window) == QStringLiteral("IsViewable");
    };
    QVERIFY(desktop::eventually(
        [&] { return desktop::windowGeometry(window).height() == 70 || !viewable(); }));
    QVERIFY(viewable());
    QCOMPARE(desktop::windowGeometry(window).height(), 70);
    QVERIFY2(desktop::windowGeometry(window).width() >= 11 + 219 + 23, // btnHelp's right edge
             qPrintable(xdotool({QStringLiteral("getwindowgeometry"), window})));

    clickToolbar(window, 0, 167); // btnOpen
    QVERIFY(focusFileDialog());
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), film});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(!findWindow(QStringLiteral("Framelux \\(red-v1.avi\\)")).isEmpty(),
                             60000);
    QVERIFY(desktop::eventually(
        [&] { return desktop::windowGeometry(window).size() == QSize(320, 310); }));
    QVERIFY(viewable());

    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("alt+x")});
    QVERIFY(framelux.waitForFinished(60000));
    QCOMPARE(framelux.exitStatus(), QProcess::NormalExit);
    QCOMPARE(framelux.exitCode(), 0);
}

namespace {

// Runs a command to its end: its exit code, and its output and errors together.
int runChecked(const QString& program, const QStringList& arguments, QString& output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000))
        return -1;
    output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Pixels darker than mid-grey in a rectangle of a picture: the text drawn there.
int darkPixels(const QImage& image, const QRect& area) {
    int dark = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            dark += qGray(image.pixel(x, y)) < 96 ? 1 : 0;
    return dark;
}

struct SoftwareCentreEntry {
    QString launchable;
    QStringList mediaTypes;
};

SoftwareCentreEntry readMetainfo(const QString& path) {
    SoftwareCentreEntry entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entry;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("launchable"))
            entry.launchable = xml.readElementText();
        else if (xml.name() == QLatin1String("mediatype"))
            entry.mediaTypes << xml.readElementText();
    }
    entry.mediaTypes.sort();
    return entry;
}

QStringList desktopMimeTypes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("MimeType=")) {
            QStringList types =
                QString::fromUtf8(line.mid(9)).split(QLatin1Char(';'), Qt::SkipEmptyParts);
            types.sort();
            return types;
        }
    }
    return {};
}

} // namespace

// Two films on the command line, as a file manager's "Open with" passes them: they open as a
// drop of both, so the last one plays; a relative name is taken from the folder the program
// was started in.
void TestProgram::opensFilesGivenOnTheCommandLine() {
    const QFileInfo red(fixtures::filmPath(fixtures::Film::Red));
    const QString blue = fixtures::filmPath(fixtures::Film::Blue);
    QProcess framelux;
    framelux.setWorkingDirectory(red.absolutePath());
    QString window;
    launch(framelux, window, {blue, red.fileName()}, QStringLiteral("Framelux \\(red-v1.avi\\)"));
    if (QTest::currentTestFailed())
        return;
    // The film's picture at its own size above the slider, toolbar and status bar.
    QTRY_VERIFY_WITH_TIMEOUT(
        xdotool({QStringLiteral("getwindowgeometry"), window}).contains(QStringLiteral("320x310")),
        60000);
    const QImage picture =
        desktop::steadyPicture([&window] { return desktop::screenshot(window); });
    QVERIFY(!picture.isNull());
    const QColor centre = picture.pixelColor(160, 120);
    QVERIFY2(centre.red() > 200 && centre.green() < 60 && centre.blue() < 60,
             qPrintable(centre.name()));

    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("alt+x")});
    QVERIFY(framelux.waitForFinished(60000));
    QCOMPARE(framelux.exitStatus(), QProcess::NormalExit);
    QCOMPARE(framelux.exitCode(), 0);
}

// cmake --install into a fresh prefix, then the program as a user starts it: through the link
// on the PATH, from another folder. It finds README.TXT beside its executable and shows it.
void TestProgram::installedProgramShowsItsHelp() {
    QTemporaryDir prefix;
    QTemporaryDir elsewhere;
    QVERIFY(prefix.isValid() && elsewhere.isValid());
    QString output;
    QCOMPARE(runChecked(QStringLiteral(CMAKE_COMMAND),
                        {QStringLiteral("--install"), QStringLiteral(FRAMELUX_BUILD_DIR),
                         QStringLiteral("--prefix"), prefix.path()},
                        output),
             0);

    const QDir installed(prefix.path());
    const QString program = installed.filePath(QStringLiteral("lib/framelux/Framelux"));
    QVERIFY(QFileInfo(program).isExecutable());
    QCOMPARE(QFileInfo(installed.filePath(QStringLiteral("bin/framelux"))).canonicalFilePath(),
             QFileInfo(program).canonicalFilePath());
    QFile helpText(installed.filePath(QStringLiteral("lib/framelux/README.TXT")));
    QFile sourceText(QStringLiteral(FRAMELUX_SOURCE_DIR "/app/README.TXT"));
    QVERIFY(helpText.open(QIODevice::ReadOnly) && sourceText.open(QIODevice::ReadOnly));
    QCOMPARE(helpText.readAll(), sourceText.readAll());
    const QString desktopEntry = installed.filePath(
        QStringLiteral("share/applications/io.github.framelux.framelux.desktop"));
    QVERIFY(QFile::exists(desktopEntry));
    QCOMPARE(runChecked(QStringLiteral("desktop-file-validate"), {desktopEntry}, output), 0);
    QCOMPARE(output, QString()); // no warnings either
    // The software centre offers the program for the media types the menu entry registers.
    const SoftwareCentreEntry metainfo = readMetainfo(installed.filePath(
        QStringLiteral("share/metainfo/io.github.framelux.framelux.metainfo.xml")));
    QCOMPARE(metainfo.launchable, QFileInfo(desktopEntry).fileName());
    QCOMPARE(metainfo.mediaTypes, desktopMimeTypes(desktopEntry));
    QVERIFY(metainfo.mediaTypes.contains(QStringLiteral("video/mp4")));
    QVERIFY(QFileInfo(installed.filePath(QStringLiteral("share/man/man1/framelux.1"))).size() > 0);
    QVERIFY(QFile::exists(
        installed.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/framelux.svg"))));
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QImage icon(installed.filePath(
            QStringLiteral("share/icons/hicolor/%1x%1/apps/framelux.png").arg(size)));
        QCOMPARE(icon.size(), QSize(size, size));
    }

    QProcess framelux;
    framelux.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), installed.filePath(QStringLiteral("bin")) +
                                                   QLatin1Char(':') +
                                                   environment.value(QStringLiteral("PATH")));
    framelux.setProcessEnvironment(environment);
    framelux.setWorkingDirectory(elsewhere.path());
    // The shell looks the name up on the PATH, then becomes the program, keeping its pid.
    framelux.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("exec framelux")});
    QVERIFY(framelux.waitForStarted());
    const qint64 pid = framelux.processId();
    QString window;
    QTRY_VERIFY_WITH_TIMEOUT(!(window = findWindow(QStringLiteral("Framelux"), pid)).isEmpty(),
                             60000);

    // The window carries the program's icon (given once the window is first painted).
    QString icons;
    const auto carriesIcon = [&] {
        icons = run(QStringLiteral("xprop"),
                    {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_ICON")});
        return icons.contains(QStringLiteral("Icon (16 x 16)")) &&
               icons.contains(QStringLiteral("Icon (48 x 48)"));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(carriesIcon(), qPrintable(icons.left(200)), 10000);

    clickToolbar(window, 260, 219); // btnHelp
    QString help;
    QTRY_VERIFY_WITH_TIMEOUT(!(help = findWindow(QStringLiteral("Help"), pid)).isEmpty(), 60000);
    // The memo, inside its frame and left of and above its scroll bars, shows text: an empty
    // one is all white there.
    const auto memoShowsText = [&] {
        const QString shot = elsewhere.filePath(QStringLiteral("help.png"));
        run(QStringLiteral("import"), {QStringLiteral("-window"), help, shot});
        const QImage picture(shot);
        return !picture.isNull() && darkPixels(picture, QRect(4, 4, 460, 370)) > 1000;
    };
    QTRY_VERIFY_WITH_TIMEOUT(memoShowsText(), 60000);

    xdotool({QStringLiteral("key"), QStringLiteral("--window"), help, QStringLiteral("alt+c")});
    QTRY_VERIFY_WITH_TIMEOUT(findWindow(QStringLiteral("Help"), pid).isEmpty(), 60000);
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("alt+x")});
    QVERIFY(framelux.waitForFinished(60000));
    QCOMPARE(framelux.exitStatus(), QProcess::NormalExit);
    QCOMPARE(framelux.exitCode(), 0);
}

// DESTDIR=stage cmake --install --prefix /usr: what lands below the stage, every file and
// link, is what the install manifest lists, each under the path it has once the stage is
// unpacked at /. The link on the PATH reaches the program inside the stage: it is relative.
void TestProgram::stagedInstallListsFinalPaths() {
    QTemporaryDir stage;
    QVERIFY(stage.isValid());
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), stage.path());
    install.setProcessEnvironment(environment);
    install.start(QStringLiteral(CMAKE_COMMAND),
                  {QStringLiteral("--install"), QStringLiteral(FRAMELUX_BUILD_DIR),
                   QStringLiteral("--prefix"), QStringLiteral("/usr")});
    QVERIFY(install.waitForFinished(120000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
             install.readAll().constData());

    QStringList staged;
    QDirIterator files(stage.path(), QDir::Files | QDir::System | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext())
        staged << files.next().mid(stage.path().size());
    QFile manifest(QStringLiteral(FRAMELUX_BUILD_DIR "/install_manifest.txt"));
    QVERIFY(manifest.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList listed =
        QString::fromLocal8Bit(manifest.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    staged.sort();
    listed.sort();
    QCOMPARE(listed, staged);
    QVERIFY(staged.contains(QStringLiteral("/usr/bin/framelux")));

    const QDir root(stage.path());
    const QFileInfo link(root.filePath(QStringLiteral("usr/bin/framelux")));
    QVERIFY(link.isSymLink());
    // An absolute link would resolve outside the stage.
    QCOMPARE(
        link.canonicalFilePath(),
        QFileInfo(root.filePath(QStringLiteral("usr/lib/framelux/Framelux"))).canonicalFilePath());
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
