#pragma once

// Private to the engine: when every picture of a film starts, as its container's per-frame
// table says, for exact frame numbers where the frame rate cannot give them.

#include "GstHandle.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace media {

// Reads the starts of the first video stream's pictures with the film's own demuxer alone (no
// decoding), on GStreamer's threads, from the moment it is made. Only for containers that
// time every picture (MP4/QuickTime sample tables, Matroska blocks): elsewhere (MPEG streams,
// Ogg, FLV) the starts are not a per-frame index, and AVI times its frames by their count.
class FrameIndex {
public:
    // Null where the film's container has no per-frame times or cannot be read. `ready` runs
    // once, on a streaming thread, when the index is complete.
    static std::unique_ptr<FrameIndex> start(const QByteArray& path, std::function<void()> ready);
    ~FrameIndex();
    FrameIndex(const FrameIndex&) = delete;
    FrameIndex& operator=(const FrameIndex&) = delete;

    bool complete() const;
    // The number of the picture starting at `start`, counted from the one starting at `first`
    // (both stream times, as the renderer shows them); empty until the index is complete, and
    // where either start is not one picture's alone.
    std::optional<std::int64_t> numberOf(std::int64_t start, std::int64_t first) const;

private:
    explicit FrameIndex(std::function<void()> ready);
    static void onPadAdded(GstElement* demuxer, GstPad* pad, gpointer self);
    static GstPadProbeReturn onData(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstBusSyncReply onMessage(GstBus* bus, GstMessage* message, gpointer self);
    void finish(bool whole);
    std::optional<std::size_t> rankOf(std::int64_t start) const;

    gst::Element m_pipeline;
    std::function<void()> m_ready;
    mutable std::mutex m_mutex;
    bool m_linked = false;  // a video stream found; later ones are not the film's picture
    bool m_done = false;    // the demuxer reached the end, or failed
    bool m_whole = false;   // ... and reached it
    GstSegment m_segment{}; // of the video stream
    std::vector<std::int64_t> m_starts; // sorted once whole
};

} // namespace media
