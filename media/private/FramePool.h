#pragma once

// Private to the engine: the memory the decoder writes its frames into, made before playing.

#include "GstHandle.h"

#include <mutex>

namespace media {

// Frames held at once while playing, each in a buffer of its own: the one the decoder fills,
// playsink's queue of three, the renderer's queued and rendered ones, the frame store's, the
// selector's head, the one being painted. Not all at once: the decoder's own pool reached 7 at
// 1080p and 4K alike. The pool makes this many before the first frame and more on demand: it
// has no bound, so frames kept for steps back (the selector's cache, up to 256 MB) never hold
// the decoder up.
inline constexpr unsigned kFramesInFlight = 7;

// A buffer pool whose memory is written to (populated) as each buffer is made, on huge pages
// where the kernel gives them: the first second of playing then takes no page faults, which on
// a virtual machine cost enough (some 11 us each, 3000 a 4K frame) to make the decoder drop
// frames. Buffers are laid out as GstVideoInfo says for `caps`, without video meta, so the
// decoder writes the frame at its plain layout (the frame store reads it so).
gst::BufferPool makeFramePool(GstCaps* caps, unsigned minBuffers);

// Answers the decoder's ALLOCATION query, on the renderer's input, for raw video in system
// memory with a pool of kFramesInFlight buffers; any other memory goes on unanswered, as before.
// The same pool while the caps stay the same. Owned by the pad it is attached to.
class FramePoolOffer {
public:
    static void attach(GstPad* rendererInput);

private:
    FramePoolOffer() = default;
    static GstPadProbeReturn probe(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    std::mutex m_mutex; // the streaming thread asks; the pad's end frees
    gst::BufferPool m_pool;
    gst::CapsPtr m_caps; // the pool's
};

} // namespace media
