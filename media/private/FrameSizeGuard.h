#pragma once

// Private to the engine: refuses frames too large to decode before anything allocates them.

#include <gst/gst.h>

namespace media {

// Watches the caps events on a pad and refuses a frame over the size limit with our error,
// posted on the playbin.
void watchFrameSize(GstPad* pad, GstElement* playbin);
// Watches the input of every video or image decoder the playbin adds from now on.
void watchDecoders(GstElement* playbin);

} // namespace media
