#include "FrameSizeGuard.h"

#include "EngineErrorCodes.h"
#include "GstHandle.h"

#include <cstring>

namespace media {

namespace {

// Larger frames are refused before a decoder allocates them: a 1 MB PNG of 20000 x 20000
// would otherwise take gigabytes and many seconds to preroll. An 8K film is a third of it.
constexpr double kMaxFramePixels = 100e6;
constexpr const char* kRefusedKey = "framelux-frame-too-large";

GObject* asObject(gpointer object) {
    return static_cast<GObject*>(object);
}

// Streaming thread: a video size in a caps event on a decoder's input (parsers announce it
// before anything is decoded) or on our bin's input. Too large: post our error once and
// keep that caps event and every buffer after it from the pad, so nothing decodes or
// allocates the frame. Other events pass: a pad that saw no segment would warn at the
// next buffer. The error is posted on the playbin itself, because decodebin drops errors of
// an element it is still trying out.
GstPadProbeReturn refuseHugeFrames(GstPad* pad, GstPadProbeInfo* info, gpointer playbin) {
    const bool refused = g_object_get_data(asObject(pad), kRefusedKey) != nullptr;
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) == 0) {
        return refused ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK; // a buffer or buffer list
    }
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS) {
        return GST_PAD_PROBE_OK;
    }
    if (refused) {
        return GST_PAD_PROBE_DROP;
    }
    GstCaps* caps = nullptr;
    gst_event_parse_caps(GST_PAD_PROBE_INFO_EVENT(info), &caps);
    const GstStructure* structure =
        caps != nullptr && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    gint width = 0;
    gint height = 0;
    if (structure == nullptr || !gst_structure_get_int(structure, "width", &width) ||
        !gst_structure_get_int(structure, "height", &height) ||
        static_cast<double>(width) * height <= kMaxFramePixels) {
        return GST_PAD_PROBE_OK;
    }
    g_object_set_data(asObject(pad), kRefusedKey, pad);
    auto* pipeline = static_cast<GstElement*>(playbin);
    gst::ErrorPtr error(g_error_new(ownErrorQuark(), OwnError::FrameTooLarge,
                                    "frame of %d x %d pixels", width, height));
    gst_element_post_message(
        pipeline, gst_message_new_error(GST_OBJECT_CAST(pipeline), error.get(), nullptr));
    return GST_PAD_PROBE_DROP;
}

} // namespace

void watchFrameSize(GstPad* pad, GstElement* playbin) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, &refuseHugeFrames, playbin, nullptr);
}

namespace {

// Streaming thread (decodebin adds its elements there). The playbin outlives its elements.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer playbin) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* klass = factory != nullptr
                             ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS)
                             : nullptr;
    if (klass != nullptr && std::strstr(klass, "Decoder") != nullptr &&
        (std::strstr(klass, "Video") != nullptr || std::strstr(klass, "Image") != nullptr)) {
        gst_element_foreach_sink_pad(
            element,
            [](GstElement*, GstPad* pad, gpointer pipeline) -> gboolean {
                watchFrameSize(pad, static_cast<GstElement*>(pipeline));
                return TRUE;
            },
            playbin);
    }
}

} // namespace

void watchDecoders(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&onElementAdded), playbin);
}

} // namespace media
