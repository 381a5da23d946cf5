#pragma once

// Private to the engine: refuses frames too large to decode before anything allocates them.

#include <gst/gst.h>

namespace media {

// Whether a frame of this size is under the limit: larger ones are refused.
bool frameSizeAllowed(gint width, gint height);
// Watches the caps events on a pad and refuses a frame over the size limit with our error,
// posted on the playbin.
void watchFrameSize(GstPad* pad, GstElement* playbin);
// For every element the playbin adds from now on: judges the input and the output of each
// video or image decoder, and keeps a container's claim of a frame size over the limit from
// parsers and decoders, which then take the size from the stream itself.
void watchDecoders(GstElement* playbin);

} // namespace media
