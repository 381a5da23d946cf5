// The real program on a real X server: it starts, shows its window and quits on Alt+X.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// The X window id of the visible window whose title is exactly the given one.
QString findWindow(const QString& title) {
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                QLatin1Char('^') + title + QLatin1Char('$')})
        .section(QLatin1Char('\n'), 0, 0);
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
};

void TestProgram::startsAndQuitsOnAltX() {
    QProcess framelux;
    framelux.setProcessChannelMode(QProcess::ForwardedChannels);
    framelux.start(qEnvironmentVariable("FRAMELUX_BINARY"), {});
    QVERIFY(framelux.waitForStarted());
    QString window;
    QTRY_VERIFY_WITH_TIMEOUT(!(window = findWindow(QStringLiteral("Framelux"))).isEmpty(), 20000);
    const QString geometry =
        run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
    QVERIFY2(geometry.contains(QStringLiteral("368x330")), qPrintable(geometry));
    run(QStringLiteral("xdotool"),
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    run(QStringLiteral("xdotool"),
        {QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("alt+x")});
    QVERIFY(framelux.waitForFinished(20000));
    QCOMPARE(framelux.exitStatus(), QProcess::NormalExit);
    QCOMPARE(framelux.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
