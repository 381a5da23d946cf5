#pragma once

// Private to the engine: carries the errors of demuxers past decodebin, which may drop them.

#include "GstHandle.h"

#include <gst/gst.h>

namespace media {

// From now on, every demuxer the playbin adds inside a decodebin gets a bus of its own
// between it and decodebin's: every message goes on to decodebin as before, and an error is
// also posted on the playbin, as an application message that carriedError() opens. Decodebin
// drops the errors of an element it is still trying out; GStreamer 1.22 starts a demuxer's
// streaming thread before that trial ends, so a demuxer that gives up at once (a file cut
// before its index) can report in that window, be kept, and leave the preroll waiting for
// nothing.
void watchDemuxerErrors(GstElement* playbin);

// The demuxer error a relay message carries, or null for any other message and for a missing
// decoder, which is uridecodebin's to judge (another stream of the file may play).
gst::MessagePtr carriedError(GstMessage* message);

// What became of the demuxer whose error the relay carried.
enum class Trial {
    Running, // decodebin is still trying it out: its verdict follows
    Failed,  // decodebin removed it and goes on with another, or reports its own error
    Kept,    // decodebin kept it: the error stands, though decodebin may have dropped it
};
Trial trialOf(GstMessage* carried);

} // namespace media
