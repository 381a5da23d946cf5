/*
 * Moves the slider's thumb along with the film and turns a release of the left button into a seek.
 * Graph events set the pace: activation permits reading and seeking, a run starts the timer, and a
 * pause, stop or deactivation ends it. Each tick rescales the range from the duration, so thumb
 * positions mean whole timer intervals.
 */
#include "DSTrackBar.h"

#include "Application.h"
#include "FilterGraph.h"

#include <QMouseEvent>
#include <QTimerEvent>

namespace controls {

TDSTrackBar::TDSTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    // A track bar's default range until the first tick says otherwise.
    setRange(0, 10);
    setValue(0);
    setTickPosition(QSlider::TicksBelow);
    setTickInterval(1);
    setPageStep(2);
    setFocusPolicy(Qt::StrongFocus);
}

TDSTrackBar::~TDSTrackBar() {
    if (m_graph)
        m_graph->unbind(this);
}

void TDSTrackBar::setFilterGraph(media::TFilterGraph* graph) {
    if (m_graph)
        m_graph->unbind(this);
    m_graph = graph;
    // A graph may already be active when it is bound, so the state is read here instead of waiting
    // for an Activate event.
    m_seeking = m_graph && m_graph->active();
    if (m_graph)
        m_graph->bind(this);
}

void TDSTrackBar::graphEvent(media::GraphEvent event) {
    switch (event) {
    case media::GraphEvent::Activate:
        m_seeking = true;
        break;
    case media::GraphEvent::Deactivate:
        m_seeking = false;
        m_timer.stop();
        break;
    case media::GraphEvent::Run:
        // The first tick comes one interval after the run, not at once.
        if (isEnabled())
            m_timer.start(TimerInterval, this);
        break;
    case media::GraphEvent::Pause:
    case media::GraphEvent::Stop:
        m_timer.stop();
        break;
    }
}

void TDSTrackBar::timerEvent(QTimerEvent* event) {
    // QSlider runs timers of its own, such as the repeat while the groove is held down, and they
    // arrive here too.
    if (event->timerId() != m_timer.timerId()) {
        QSlider::timerEvent(event);
        return;
    }
    kit::Application().Guard([this] { tick(); });
}

void TDSTrackBar::tick() {
    // While the left button is down the thumb belongs to the user; OnTimer is not called either.
    if (!m_graph || !m_seeking || m_mouseHeld)
        return;
    const auto duration = m_graph->durationTicks();
    if (!duration)
        return;
    const auto current = m_graph->currentPositionTicks();
    if (!current)
        return;
    // A tick is 100 ns: 834,400,000 ticks become 83,440 ms, and at a 1000 ms interval the maximum
    // becomes 83.
    const auto durationMs = static_cast<std::uint32_t>(*duration / 10'000);
    const auto currentMs = static_cast<std::uint32_t>(*current / 10'000);
    // Also the divisor below, so TimerInterval must not be zero.
    const auto interval = static_cast<std::uint32_t>(TimerInterval);
    setMinimum(0);
    // Max first, so the position is clamped to the new range.
    setMaximum(static_cast<int>(durationMs / interval));
    setValue(static_cast<int>(currentMs / interval));
    if (OnTimer)
        OnTimer(this, currentMs, durationMs);
}

void TDSTrackBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        m_mouseHeld = true;
    QSlider::mousePressEvent(event);
}

void TDSTrackBar::mouseReleaseEvent(QMouseEvent* event) {
    // The slider settles its value first, because seekToThumb reads it.
    QSlider::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton)
        kit::Application().Guard([this] { seekToThumb(); });
    // Cleared after the seek, so no tick can move the thumb before its value is used.
    m_mouseHeld = false;
}

void TDSTrackBar::seekToThumb() {
    if (!m_graph || !m_seeking)
        return;
    // With an empty range there is no fraction of the film to go to.
    if (maximum() == 0)
        return;
    const auto stop = m_graph->stopPositionTicks();
    if (!stop)
        return;
    // Multiplied before dividing: value 41 of 83 in 834,400,000 ticks gives about 412,173,493, or
    // 41.2 s. In integers, value() / maximum() alone would be 0 anywhere short of the end.
    m_graph->requestPositionTicks(*stop * value() / maximum());
}

} // namespace controls
