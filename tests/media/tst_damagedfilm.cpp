// A film whose stream fails a moment in: whatever the user does with it, and in whatever order,
// Qt's thread never waits on the engine and the film lets go when it is closed.
#include "Engine.h"
#include "EngineError.h"
#include "EventLoopGaps.h"
#include "FilterGraph.h"
#include "SampleGrabber.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace std::chrono_literals;

namespace {

enum class Action { Play, StepBack, Stop, Save };

const char* nameOf(Action action) {
    switch (action) {
    case Action::Play:
        return "play";
    case Action::StepBack:
        return "back";
    case Action::Stop:
        return "stop";
    case Action::Save:
        return "save";
    }
    return "?";
}

QString damagedFilm() {
    return QStringLiteral(FRAMELUX_SOURCE_DIR "/tests/data/damaged-sorenson.flv");
}

// The longest the window may go without an answer (the bound for a test; a frame
// interval is the aim).
constexpr auto kLongestGap = 200ms;

} // namespace

Q_DECLARE_METATYPE(std::vector<Action>)

class TestDamagedFilm : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { media::InitEngine(nullptr, nullptr); }
    void init() {
        // The teardown's watchdog warns when it has to leave the engine behind: that fails.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    }

    void everyOrderAnswersAndCloses_data();
    void everyOrderAnswersAndCloses();
};

void TestDamagedFilm::everyOrderAnswersAndCloses_data() {
    QTest::addColumn<std::vector<Action>>("actions");
    std::vector<Action> actions{Action::Play, Action::StepBack, Action::Stop, Action::Save};
    do {
        QStringList name;
        for (Action action : actions) {
            name << QLatin1String(nameOf(action));
        }
        QTest::addRow("%s", qPrintable(name.join(QLatin1Char(' ')))) << actions;
    } while (std::next_permutation(actions.begin(), actions.end()));
}

void TestDamagedFilm::everyOrderAnswersAndCloses() {
    QFETCH(std::vector<Action>, actions);
    media::TFilterGraph graph;
    media::TSampleGrabber grabber;
    grabber.setFilterGraph(&graph);
    graph.setActive(true);
    // The damage lies a moment in: now and then the stream fails before the first picture is
    // ready, and the open is refused as for any unplayable film. Such a try proves nothing here.
    for (int attempt = 1;; ++attempt) {
        try {
            graph.renderFile(damagedFilm());
            break;
        } catch (const media::EngineError& error) {
            if (attempt == 5) {
                QFAIL(qPrintable(error.message()));
            }
        }
    }
    QVERIFY(!graph.currentFrame().isNull());

    fixtures::EventLoopGaps gaps;
    std::chrono::milliseconds longest{0};
    for (Action action : actions) {
        switch (action) {
        case Action::Play:
            // Long enough to play into the damage, which stops the stream.
            graph.requestRun();
            QTest::qWait(1500);
            break;
        case Action::StepBack:
            graph.requestPause();
            graph.requestPosition(graph.currentPosition().value_or(0.0) - 0.1);
            break;
        case Action::Stop:
            graph.requestStop();
            graph.requestPosition(0.0);
            break;
        case Action::Save: {
            // The save alone waits, for the frame it saves.
            graph.requestPause();
            longest = std::max(longest, gaps.longest());
            graph.waitForTransport(2000ms);
            gaps.restart();
            QImage still;
            grabber.CopyCurrentFrame(still);
            QCOMPARE(still.size(), QSize(320, 240));
            break;
        }
        }
        QTest::qWait(50);
    }
    // Whatever the engine still does, the window goes on answering meanwhile.
    QTest::qWait(2000);
    longest = std::max(longest, gaps.longest());
    QVERIFY2(longest < kLongestGap,
             qPrintable(
                 QStringLiteral("Qt's thread went %1 ms without an answer").arg(longest.count())));
    // As the window closes: the film goes, and the engine with it (a watchdog's warning, had it
    // been left behind, fails the test).
    graph.clearGraph();
    graph.setActive(false);
    QVERIFY(!graph.active());
}

QTEST_GUILESS_MAIN(TestDamagedFilm)
#include "tst_damagedfilm.moc"
