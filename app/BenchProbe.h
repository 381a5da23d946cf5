#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class TForm1;
namespace controls {
class PictureWindow;
}

// Drives the program for the benchmark harness (bench/bench_player.cpp) through variables
// that only the harness sets, and notes when things happen, as CLOCK_MONOTONIC nanoseconds,
// in the file FRAMELUX_BENCH_MARKS names. Without that variable nothing is installed.
// - window-painted: the main window's first update, painted and flushed to the server;
// - FRAMELUX_BENCH_FILM: once the window is painted and the start-up's last steps are done
//   (startFinished), that film is opened through the open button (open), and its first
//   picture painted (frame-painted);
// - FRAMELUX_BENCH_SNAPSHOTS (N) and FRAMELUX_BENCH_SNAPSHOT_DIR: then N stills are saved
//   through the save button (snapshot-accept when the dialog answers, snapshot-written when
//   the file is committed), and the frame saved is left as frame.ppm for the reference;
// - FRAMELUX_BENCH_PLAY_SECONDS: the program ends that long after the second picture (playing
//   has begun), else once the steps above are done; frames: how many pictures were painted
//   after the first;
// - FRAMELUX_BENCH_LAG: for each picture painted after the first, its frame number from the
//   film's top band (shown) and when (shown-at); after two seconds of playing, lag: how far
//   (ns) it is behind the clock's position;
// - FRAMELUX_BENCH_BURST (N): two seconds after the first picture, N Right presses 100 ms apart,
//   as a held key repeats; burst-gap: the longest the event loop went without turning, from
//   the first press to a second after the last. The program then ends.
class BenchProbe : public QObject {
public:
    static std::unique_ptr<BenchProbe> fromEnvironment(TForm1& form);
    ~BenchProbe() override;
    // The program has done what it leaves until after the window's first paint.
    void startFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit BenchProbe(TForm1& form);
    void mark(const char* name);
    void afterUpdate();
    void proceedOnceStarted();
    void measureLag(const QImage& frame);
    void open();
    void saveStills();
    void finish();
    void burst();

    TForm1& m_form;
    controls::PictureWindow* m_picture = nullptr;
    QString m_marksPath;
    QString m_film;
    QString m_snapshotDir;
    int m_snapshots = 0;
    int m_saved = 0;
    bool m_measureLag = false;
    std::int64_t m_framesPainted = 0;
    double m_playSeconds = -1;
    int m_burstPresses = 0;
    std::int64_t m_lastTurn = 0;
    std::int64_t m_longestGap = 0;
    bool m_windowPainted = false;
    bool m_startFinished = false;
    bool m_opened = false;
    bool m_framePainted = false;
    bool m_finished = false;
    bool m_pictureInUpdate = false; // the picture window was painted in this update
    bool m_frameWaiting = false;    // the engine has a frame the picture window has not shown
    std::vector<std::pair<const char*, std::int64_t>> m_marks;
};
