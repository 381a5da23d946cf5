#pragma once

#include "BoundControl.h"
#include "EngineError.h"
#include "StillOrigin.h"
#include "VideoOutput.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace media {

// Engine states as the windows see them.
enum EngineState : int { NotReady = 0, Stopped = 1, Paused = 2, Running = 3 };

// Seeking capability bits. The windows test only CanSeekForwards and CanSeekBackwards.
enum SeekingCapability : std::uint32_t {
    CanSeekAbsolute = 0x001,
    CanSeekForwards = 0x002,
    CanSeekBackwards = 0x004,
    CanGetCurrentPos = 0x008,
    CanGetStopPos = 0x010,
    CanGetDuration = 0x100,
};

// The playback engine: one playbin whose video sink is our own bin (orientation, renderer);
// its picture reaches the windows through the video output (VideoOutput.h). Every call comes
// from Qt's thread. Positions: ticks are 100 ns units, seconds are doubles.
class TFilterGraph : public VideoOutput {
    Q_OBJECT
public:
    explicit TFilterGraph(QObject* parent = nullptr);
    ~TFilterGraph() override; // deactivates

    // Bound controls are told of every event, in binding order, before the engine acts.
    void bind(TBoundControl* control);
    void unbind(TBoundControl* control);

    // Activate builds a new, empty graph; deactivate releases all of it.
    void setActive(bool active);
    bool active() const;

    // Renders a file and prerolls it (returns once prerolled or failed). Throws EngineError.
    // `sizeKnown`, where given, is called once on Qt's thread while the render still waits, as
    // soon as the video stream states its picture's size (upright, as videoSize), before its
    // first frame is decoded: for the windows to get ready meanwhile. A hint: videoSize() after
    // the render is what counts. It must not call the graph, which is busy rendering.
    void renderFile(const QString& path, const std::function<void(QSize)>& sizeKnown = {});
    // Throw EngineError on failure.
    void run();
    void pause();
    void stop();
    // Stops and removes the film; the graph stays active and empty. Throws EngineError.
    void clearGraph();

    EngineState state() const;

    // 0..10000 (100 x dB + 10000). No audio stream: 0, and setVolume does nothing.
    // Values outside 0..10000 are refused (ignored).
    int volume() const;
    void setVolume(int volume);

    // Seeking, in ticks. Available while the graph is active.
    // A position set shows the frame with the largest start <= it (the first frame before the
    // film's start, the last past its end), as an independent decoder would; the stop
    // position is unchanged. While not running, the current position is then the position
    // set (steps add up exactly), or where playing stopped; while running, the picture's.
    // False if refused (a film that cannot seek goes back only to its start); throws
    // EngineError when not even a new preroll of the film gets there.
    bool hasSeeking() const;
    std::uint32_t seekingCapabilities() const;
    std::optional<std::int64_t> currentPositionTicks() const;
    std::optional<std::int64_t> durationTicks() const;
    std::optional<std::int64_t> stopPositionTicks() const;
    bool setPositionTicks(std::int64_t ticks);
    // As requestFrameStep, waiting for the landing; false where there was no picture to go to.
    bool stepFrame(bool forward);

    // Position, in seconds, as the ticks above. Available while the graph is active.
    bool hasPosition() const;
    std::optional<double> duration() const;
    std::optional<double> currentPosition() const;
    bool setCurrentPosition(double seconds);

    // Transport that never waits: each command runs on the engine's own thread after those sent
    // before it, and the windows are answered meanwhile with what the commands will leave
    // (state, position). A position sent while another still waits replaces it. Once all are
    // done, transportIdle() is emitted; an engine error on the way, transportFailed().
    void requestRun();
    void requestPause();
    void requestStop();
    void requestPositionTicks(std::int64_t ticks);
    void requestPosition(double seconds);
    // A move by `seconds` from where the commands before it leave the picture: from the target
    // of a move still under way, or from the frame a pause under way stops at (its start is
    // known only once it has), so that steps pressed while a pause settles land where they
    // land once it has. Quick presses add up.
    void requestStep(double seconds);
    // One picture on or back from the one shown, in presentation order, whatever its duration;
    // nothing at the first or last picture. Quick presses add up.
    void requestFrameStep(bool forward);
    bool transportBusy() const;
    // Waits at most `bound` for every command sent to be done; false if they are not.
    bool waitForTransport(std::chrono::milliseconds bound);

    // Where the shown frame is: its start from the film's first frame, and its number counted
    // from 0 there. In MP4, QuickTime and Matroska films the number is counted in the
    // container's own per-frame times, exact once they are read (frameNumbersKnown()); in
    // other films it is reckoned from the stream's frame rate, exact only where the rate is
    // constant and the frame starts on it. Otherwise `exactNumber` is false: an estimate.
    struct ShownFrame {
        std::int64_t startNs = 0;
        std::int64_t number = 0;
        bool exactNumber = false;
    };
    std::optional<ShownFrame> shownFrame() const;
    // What a still of the shown frame records of where it came from: that frame, and when the
    // film was made where its container says so (read as it opens, like the other facts).
    StillOrigin stillOrigin() const;

    // Video facts; empty without a video stream.
    std::optional<double> avgTimePerFrame() const;
    std::optional<std::int32_t> bitRate() const;

    // The video output: the frame shown and its facts (VideoOutput.h).
    QImage currentFrame() const override;
    bool convertCurrentFrameInto(const PictureMemory& target) const override;
    QImage currentFrameAtFilmDepth() const override;
    std::optional<QSize> videoSize() const override;
    bool hasVideo() const override;
    bool playsOn() const override;

signals:
    void transportIdle();
    // The film's per-frame times are read: the shown frame's number may now be exact.
    void frameNumbersKnown();
    void transportFailed(const media::EngineError& error);

private:
    void requestState(GraphEvent event);

    struct Private;
    std::unique_ptr<Private> d;
    std::vector<TBoundControl*> m_controls;
};

} // namespace media
