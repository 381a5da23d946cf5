#pragma once

#include "BoundControl.h"
#include "FilterGraph.h"

#include <QBasicTimer>
#include <QPointer>
#include <QSlider>

#include <cstdint>
#include <functional>

namespace controls {

// The position slider bound to the graph. Its timer runs only from a run to the next pause
// or stop; each tick reads the engine and moves the thumb. Releasing the left button on it
// seeks; moving the thumb from the keyboard never does.
class TDSTrackBar : public QSlider, public media::TBoundControl {
    Q_OBJECT
public:
    explicit TDSTrackBar(QWidget* parent = nullptr);
    ~TDSTrackBar() override;

    void setFilterGraph(media::TFilterGraph* graph);

    int TimerInterval = 1000; // milliseconds
    // (sender, current position ms, duration ms), after every tick that got through.
    using TimerEvent = std::function<void(QObject*, std::uint32_t, std::uint32_t)>;
    TimerEvent OnTimer;

    bool timerRunning() const { return m_timer.isActive(); }
    bool mouseHeld() const { return m_mouseHeld; }
    // One tick, as the timer runs it.
    void tick();

    void graphEvent(media::GraphEvent event) override;

protected:
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void seekToThumb();

    QPointer<media::TFilterGraph> m_graph; // the graph may go first when the form is destroyed
    bool m_seeking = false; // holds the seeking interface: between activate and deactivate
    bool m_mouseHeld = false;
    QBasicTimer m_timer;
};

} // namespace controls
