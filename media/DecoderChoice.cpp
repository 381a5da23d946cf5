#include "DecoderChoice.h"

#include "Elements.h"
#include "GstHandle.h"

#include <string_view>

namespace media {

namespace {

// decodebin's GstAutoplugSelectResult, whose header is private; the values are its API.
constexpr int kAutoplugTry = 0;
constexpr int kAutoplugSkip = 2;

bool holdsAviDemuxer(GstElement* decodebin) {
    const gst::IteratorPtr elements(gst_bin_iterate_elements(GST_BIN(decodebin)));
    gst::Value found;
    return gst_iterator_find_custom(
               elements.get(),
               [](gconstpointer value, gconstpointer) -> gint {
                   const auto* element = static_cast<const GValue*>(value);
                   return madeBy(static_cast<GstElement*>(g_value_get_object(element)), "avidemux")
                              ? 0
                              : 1;
               },
               found.get(), nullptr) != FALSE;
}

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
    return holdsAviDemuxer(decodebin) ? kAutoplugSkip : kAutoplugTry;
}

// Streaming thread (uridecodebin adds its decodebin there, decodebin its elements). The
// playbin outlives them.
void onElementAdded(GstBin*, GstBin* parent, GstElement* element, gpointer) {
    if (madeBy(element, "decodebin")) {
        g_signal_connect(element, "autoplug-select", G_CALLBACK(&skipParserAfterAvi), nullptr);
    } else if (madeBy(element, "avdec_mpeg4") && madeBy(GST_ELEMENT_CAST(parent), "decodebin") &&
               holdsAviDemuxer(GST_ELEMENT_CAST(parent))) {
        stampMpeg4Frames(element);
    }
}

} // namespace

void plugMpeg4InAviUnparsed(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&onElementAdded), nullptr);
}

} // namespace media
