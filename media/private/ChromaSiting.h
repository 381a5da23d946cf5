#pragma once

// Private to the engine: where a frame's chroma samples lie.

#include <gst/gst.h>
#include <gst/video/video.h>

namespace media {

// The siting the caps state in their "chroma-site" field; unknown when they state none.
// GStreamer 1.22's gst_video_info_from_caps() reads every siting, and none, as centred (JPEG's):
// only the field itself tells what the stream says.
GstVideoChromaSite statedChromaSite(const GstCaps* caps);

// The siting a codec's standard gives chroma the stream does not place, from the codec's caps
// (those going into its decoder): left (co-sited horizontally, centred vertically) for MPEG-2
// and the codecs after it, centred for MPEG-1, H.261, H.263, JPEG, VP8 and Theora; unknown
// for any other.
GstVideoChromaSite standardChromaSite(const GstCaps* codec);

// From now on, every video decoder the playbin adds that states no siting of its own in its
// output caps states its codec's standard one there.
void siteChromaByCodec(GstElement* playbin);

} // namespace media
