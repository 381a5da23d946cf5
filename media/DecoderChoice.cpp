#include "DecoderChoice.h"

#include "Elements.h"
#include "GstHandle.h"

#include <string_view>

namespace media {

namespace {

// decodebin's GstAutoplugSelectResult, whose header is private; the values are its API.
constexpr int kAutoplugTry = 0;
constexpr int kAutoplugSkip = 2;

// Streaming thread. The parser decodebin would put between the AVI demuxer and the MPEG-4
// decoder splits the "packed" B-frames DivX and Xvid write (a reference frame and a
// B-frame in one chunk) and gives both the chunk's time: every third frame is stamped with
// the time of the one before it. The decoder unpacks them itself with the right times.
// Other containers (Matroska) need the parser, so its rank stays.
int skipParserAfterAvi(GstElement* decodebin, GstPad*, GstCaps*, GstElementFactory* factory,
                       gpointer) {
    if (std::string_view(GST_OBJECT_NAME(factory)) != "mpeg4videoparse") {
        return kAutoplugTry;
    }
    const gst::IteratorPtr elements(gst_bin_iterate_elements(GST_BIN(decodebin)));
    gst::Value found;
    const bool fromAvi =
        gst_iterator_find_custom(
            elements.get(),
            [](gconstpointer value, gconstpointer) -> gint {
                const auto* element = static_cast<const GValue*>(value);
                return madeBy(static_cast<GstElement*>(g_value_get_object(element)), "avidemux")
                           ? 0
                           : 1;
            },
            found.get(), nullptr) != FALSE;
    return fromAvi ? kAutoplugSkip : kAutoplugTry;
}

// Streaming thread (uridecodebin adds its decodebin there). The playbin outlives it.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
    if (madeBy(element, "decodebin")) {
        g_signal_connect(element, "autoplug-select", G_CALLBACK(&skipParserAfterAvi), nullptr);
    }
}

} // namespace

void plugMpeg4InAviUnparsed(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&onElementAdded), nullptr);
}

} // namespace media
