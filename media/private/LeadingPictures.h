#pragma once

// Private to the engine: the pictures a transport stream shows before its first keyframe.

#include <gst/gst.h>

#include <cstdint>
#include <mutex>
#include <optional>

namespace media {

// A transport stream demuxer starts its segment at the first time it reads, which is the first
// keyframe's when the picture comes first; the pictures shown before that keyframe but decoded
// after it (the leading pictures of an IDR picture, as a camera's clip starts) would be dropped
// as before the film. H.264's decoder there keeps back the leading pictures of any other
// keyframe, which may have been predicted from pictures cut off.
// Every stream of the demuxer gets its first segment started earlier, at the same stream times:
// the running times of all of them move on together, so picture and sound stay in step, and the
// decoder keeps those pictures. Later segments (seeks) start where the seek asked.
class LeadingPictures {
public:
    LeadingPictures() = default;
    LeadingPictures(const LeadingPictures&) = delete;
    LeadingPictures& operator=(const LeadingPictures&) = delete;

    // From now on, for every transport stream the playbin opens. The object outlives the
    // playbin.
    void watch(GstElement* playbin);
    // Where the demuxer had started the film (its earliest stream time, as a stream time), when
    // its first segments were started earlier; the clock must start at the earlier of it and
    // the first picture, not at the segments' new start.
    std::optional<std::int64_t> demuxerStart() const;
    // Another film.
    void forget();

private:
    static void onElementAdded(GstBin* playbin, GstBin* parent, GstElement* element, gpointer self);
    static void onPadAdded(GstElement* demuxer, GstPad* pad, gpointer self);
    static GstPadProbeReturn startFirstSegmentEarlier(GstPad* pad, GstPadProbeInfo* info,
                                                      gpointer self);

    mutable std::mutex m_mutex;
    std::optional<std::int64_t> m_demuxerStart; // guarded by m_mutex
};

} // namespace media
