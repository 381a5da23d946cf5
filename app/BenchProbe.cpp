#include "BenchProbe.h"

#include "Application.h"
#include "FileDialogs.h"
#include "FilterGraph.h"
#include "FormLogic.h"
#include "Toolbar97.h"
#include "Unit1.h"
#include "VideoWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <cmath>

namespace {

// How long past the film's length the program waits for its second picture before it ends.
constexpr double kNoSecondPictureS = 5.0;

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

std::unique_ptr<BenchProbe> BenchProbe::fromEnvironment(TForm1& form) {
    if (qEnvironmentVariableIsEmpty("FRAMELUX_BENCH_MARKS")) {
        return nullptr;
    }
    return std::unique_ptr<BenchProbe>(new BenchProbe(form));
}

BenchProbe::BenchProbe(TForm1& form)
    : m_form(form), m_marksPath(qEnvironmentVariable("FRAMELUX_BENCH_MARKS")),
      m_film(qEnvironmentVariable("FRAMELUX_BENCH_FILM")),
      m_snapshotDir(qEnvironmentVariable("FRAMELUX_BENCH_SNAPSHOT_DIR")),
      m_snapshots(qEnvironmentVariableIntValue("FRAMELUX_BENCH_SNAPSHOTS")),
      m_measureLag(qEnvironmentVariableIsSet("FRAMELUX_BENCH_LAG")),
      m_burstPresses(qEnvironmentVariableIntValue("FRAMELUX_BENCH_BURST")) {
    bool ok = false;
    const double seconds = qEnvironmentVariable("FRAMELUX_BENCH_PLAY_SECONDS").toDouble(&ok);
    if (ok) {
        m_playSeconds = seconds;
    }
    m_picture = form.VideoWindow->pictureWindow();
    form.installEventFilter(this);
    m_picture->installEventFilter(this);
    // After the video window's own receiver, which asks the picture window to paint it.
    connect(form.FilterGraph, &media::VideoOutput::frameReady, this,
            [this] { m_frameWaiting = true; });
}

BenchProbe::~BenchProbe() {
    kit::Application().SetDialogHook({});
}

bool BenchProbe::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_picture && event->type() == QEvent::Paint) {
        m_pictureInUpdate = m_pictureInUpdate || m_opened;
    }
    // The picture is painted in the main window's update through Qt's backing store, in its
    // own when it paints on screen (X shared memory) or is full screen.
    if ((watched == &m_form || watched == m_picture) && event->type() == QEvent::UpdateRequest) {
        // Painted and flushed by the time the window's own handling returns.
        watched->event(event);
        afterUpdate();
        return true;
    }
    return false;
}

void BenchProbe::mark(const char* name) {
    m_marks.emplace_back(name, nowNs());
}

void BenchProbe::startFinished() {
    m_startFinished = true;
    proceedOnceStarted();
}

// A user cannot open a film before both; the harness, which can, waits for them too.
void BenchProbe::proceedOnceStarted() {
    if (m_windowPainted && m_startFinished) {
        QTimer::singleShot(0, this, m_film.isEmpty() ? &BenchProbe::finish : &BenchProbe::open);
    }
}

void BenchProbe::afterUpdate() {
    if (!m_windowPainted) {
        m_windowPainted = true;
        mark("window-painted");
        proceedOnceStarted();
        return;
    }
    const QImage frame = m_picture->picture();
    // A frame the picture window had not shown yet, not the same one shown again.
    const bool picture = m_pictureInUpdate && m_frameWaiting && !frame.isNull();
    m_pictureInUpdate = false;
    if (picture) {
        m_frameWaiting = false;
    }
    if (picture && m_framePainted) {
        // Playing has begun with the second picture (the clock starts once the decoder is
        // ahead, after the first): the film's length is counted from here, on a precise
        // timer. A coarse one (Qt's default) may fire up to 5 % early, 1.5 s of a 30 s film,
        // and the film's last pictures were then counted as lost.
        if (++m_framesPainted == 1 && m_playSeconds >= 0) {
            QTimer::singleShot(static_cast<int>(m_playSeconds * 1000), Qt::PreciseTimer, this,
                               &BenchProbe::finish);
        }
        if (m_measureLag) {
            measureLag(frame);
        }
    }
    if (m_opened && !m_framePainted && picture) {
        m_framePainted = true;
        mark("frame-painted");
        if (m_playSeconds >= 0) {
            // Should no second picture come, the program still ends.
            QTimer::singleShot(static_cast<int>((m_playSeconds + kNoSecondPictureS) * 1000), this,
                               &BenchProbe::finish);
        }
        if (m_burstPresses > 0) {
            QTimer::singleShot(2000, Qt::PreciseTimer, this, &BenchProbe::burst);
        } else if (m_snapshots > 0) {
            QTimer::singleShot(0, this, &BenchProbe::saveStills);
        } else if (m_playSeconds < 0) {
            QTimer::singleShot(0, this, &BenchProbe::finish);
        }
    }
}

// The harness's films carry their frame number in the top band: kIndexBits columns, white
// for 1. Noted for every picture painted (shown, and when: shown-at), so that the frames lost
// can be placed; and, once the film has played two seconds, how far the picture painted now
// (at the window's size) is behind the clock's position (lag).
void BenchProbe::measureLag(const QImage& frame) {
    constexpr int kIndexBits = 12;
    int index = 0;
    const int y = frame.height() / 16;
    for (int bit = 0; bit < kIndexBits; ++bit) {
        const int x = (2 * bit + 1) * frame.width() / (2 * kIndexBits);
        index = index * 2 + (qGray(frame.pixel(x, y)) > 128 ? 1 : 0);
    }
    m_marks.emplace_back("shown", index);
    mark("shown-at");
    const auto position = m_form.FilterGraph->currentPosition();
    const auto frameTime = m_form.FilterGraph->avgTimePerFrame();
    if (!position || *position < 2.0 || !frameTime || *frameTime <= 0) {
        return;
    }
    m_marks.emplace_back("lag", std::llround((*position - index * *frameTime) * 1e9));
}

void BenchProbe::open() {
    kit::Application().SetDialogHook(
        [this](const kit::TFileDialog& dialog) -> std::optional<QString> {
            if (dialog.DialogKind() == kit::TFileDialog::Kind::Open) {
                return m_film;
            }
            const QString still =
                m_snapshotDir + QStringLiteral("/still-%1.%2").arg(m_saved).arg(kSnapshotExtension);
            mark("snapshot-accept");
            return still;
        });
    m_opened = true;
    mark("open");
    m_form.btnOpen->click();
    mark("opened");
}

void BenchProbe::saveStills() {
    for (; m_saved < m_snapshots; ++m_saved) {
        m_form.btnSave->click();
        mark("snapshot-written");
    }
    // The frame the stills were taken of, for the reference encoder.
    m_form.FilterGraph->currentFrame().save(m_snapshotDir + QStringLiteral("/frame.ppm"));
    if (m_playSeconds < 0) {
        finish();
    }
}

// Presses go to the video window, which has the keyboard while a film plays; the action list
// takes them there as from the X server. A precise 2 ms timer sees every turn of the loop.
void BenchProbe::burst() {
    auto* turns = new QTimer(this);
    turns->setTimerType(Qt::PreciseTimer);
    m_lastTurn = nowNs();
    connect(turns, &QTimer::timeout, this, [this] {
        const std::int64_t now = nowNs();
        m_longestGap = std::max(m_longestGap, now - m_lastTurn);
        m_lastTurn = now;
    });
    turns->start(2);
    for (int press = 0; press < m_burstPresses; ++press) {
        QTimer::singleShot(100 * press, Qt::PreciseTimer, this, [this] {
            QKeyEvent down(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
            QKeyEvent up(QEvent::KeyRelease, Qt::Key_Right, Qt::NoModifier);
            QCoreApplication::sendEvent(m_form.VideoWindow, &down);
            QCoreApplication::sendEvent(m_form.VideoWindow, &up);
        });
    }
    QTimer::singleShot(100 * m_burstPresses + 1000, this, [this, turns] {
        turns->stop();
        m_marks.emplace_back("burst-gap", m_longestGap);
        finish();
    });
}

void BenchProbe::finish() {
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_marks.emplace_back("frames", m_framesPainted);
    QFile file(m_marksPath);
    if (file.open(QIODevice::Append)) {
        for (const auto& [name, ns] : m_marks) {
            file.write(QByteArray(name) + ' ' + QByteArray::number(ns) + '\n');
        }
    }
    m_marks.clear();
    kit::Application().Terminate();
}
