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
    return holdsElementMadeBy(decodebin, "avidemux");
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

// The element whose output `pad` is: decodebin hands its own ghost pads to the signals.
gst::Element elementBehind(GstPad* pad) {
    if (GST_IS_GHOST_PAD(pad)) {
        const gst::Pad target = gst::Pad::adopt(gst_ghost_pad_get_target(GST_GHOST_PAD(pad)));
        return gst::Element::adopt(target ? gst_pad_get_parent_element(target.get()) : nullptr);
    }
    return gst::Element::adopt(gst_pad_get_parent_element(pad));
}

// The chroma of a JPEG, from its frame header.
enum class JpegSampling { Unknown, Subsampled420, Other };
constexpr const char* kSamplingKey = "framelux-jpeg-sampling";

JpegSampling samplingOf(const guint8* data, gsize size) {
    gsize at = 2; // after the start of image
    while (at + 4 <= size) {
        if (data[at] != 0xff) {
            return JpegSampling::Unknown;
        }
        const guint8 marker = data[at + 1];
        if (marker == 0xff) { // fill byte
            ++at;
            continue;
        }
        const gsize length = gsize{data[at + 2]} << 8 | data[at + 3];
        // Start of frame: baseline, extended, progressive or lossless, any coding (not the
        // tables DHT C4, JPG C8, DAC CC that share the range).
        const bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            // Precision, height, width, component count, then per component its id,
            // horizontal and vertical sampling factors (4 bits each) and table.
            if (at + 4 + 6 > size) {
                return JpegSampling::Unknown;
            }
            const guint components = data[at + 9];
            if (components == 1) {
                return JpegSampling::Subsampled420; // grey: nothing to halve
            }
            if (components != 3 || at + 4 + 6 + 9 > size) {
                return JpegSampling::Other;
            }
            const guint luma = data[at + 11];
            const guint chroma = data[at + 14];
            const bool halved =
                (luma >> 4) == 2 * (chroma >> 4) && (luma & 15) == 2 * (chroma & 15);
            return halved && data[at + 14] == data[at + 17] ? JpegSampling::Subsampled420
                                                            : JpegSampling::Other;
        }
        if (marker == 0xda) { // start of scan: no frame header before it
            return JpegSampling::Unknown;
        }
        at += 2 + length;
    }
    return JpegSampling::Unknown;
}

// Streaming thread: the parser's first frame, before the parser gives its caps and decodebin
// chooses the decoder. Its sampling stays on the parser.
GstPadProbeReturn readJpegSampling(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) {
        return GST_PAD_PROBE_OK;
    }
    const gst::MappedBuffer map(buffer);
    const JpegSampling sampling =
        map.isMapped() && map.size() > 4 && map.data()[0] == 0xff && map.data()[1] == 0xd8
            ? samplingOf(map.data(), map.size())
            : JpegSampling::Unknown;
    const gst::Element parser = gst::Element::adopt(gst_pad_get_parent_element(pad));
    if (parser) {
        g_object_set_data(asObject(parser.get()), kSamplingKey,
                          GINT_TO_POINTER(static_cast<int>(sampling)));
    }
    return GST_PAD_PROBE_REMOVE;
}

// Streaming thread. jpegdec gives every colour JPEG as I420: 4:2:2 and 4:4:4 films would lose
// half or three quarters of their chroma. Skipped for those, decodebin takes the next
// decoder, libav's, which gives each JPEG at its own sampling.
int keepJpegChroma(GstElement*, GstPad* pad, GstCaps*, GstElementFactory* factory, gpointer) {
    if (std::string_view(GST_OBJECT_NAME(factory)) != "jpegdec") {
        return kAutoplugTry;
    }
    const gst::Element parser = elementBehind(pad);
    const auto sampling = parser ? static_cast<JpegSampling>(GPOINTER_TO_INT(
                                       g_object_get_data(asObject(parser.get()), kSamplingKey)))
                                 : JpegSampling::Unknown;
    return sampling == JpegSampling::Other ? kAutoplugSkip : kAutoplugTry;
}

// Streaming thread. decodebin plugs no parser for JPEG (the parser's rank is none): put it
// first, so the first frame passes it, and its sampling is known, before the decoder is
// chosen.
GValueArray* parseJpegFirst(GstElement*, GstPad* pad, GstCaps* caps, GValueArray* factories,
                            gpointer) {
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (structure == nullptr || !gst_structure_has_name(structure, "image/jpeg")) {
        return nullptr; // decodebin's own order
    }
    // Demuxers call their JPEG parsed; only the parser's own output is.
    const gst::Element upstream = elementBehind(pad);
    if (upstream && madeBy(upstream.get(), "jpegparse")) {
        return nullptr;
    }
    const gst::Handle<GstElementFactory> parser =
        gst::Handle<GstElementFactory>::adopt(gst_element_factory_find("jpegparse"));
    if (!parser) {
        return nullptr;
    }
    // decodebin's signal hands over a GValueArray, deprecated in GLib but its API.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GValueArray* sorted = g_value_array_new(factories->n_values + 1);
    gst::Value first;
    g_value_init(first.get(), G_TYPE_OBJECT);
    g_value_set_object(first.get(), parser.get());
    g_value_array_append(sorted, first.get());
    for (guint i = 0; i < factories->n_values; ++i) {
        g_value_array_append(sorted, g_value_array_get_nth(factories, i));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return sorted;
}

// Streaming thread.
void onJpegElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
    if (madeBy(element, "decodebin")) {
        g_signal_connect(element, "autoplug-sort", G_CALLBACK(&parseJpegFirst), nullptr);
        g_signal_connect(element, "autoplug-select", G_CALLBACK(&keepJpegChroma), nullptr);
    } else if (madeBy(element, "jpegparse")) {
        const gst::Pad sink = gst::Pad::adopt(gst_element_get_static_pad(element, "sink"));
        gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, &readJpegSampling, nullptr,
                          nullptr);
    }
}

} // namespace

void plugMpeg4InAviUnparsed(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&onElementAdded), nullptr);
}

void decodeJpegAtItsSampling(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&onJpegElementAdded), nullptr);
}

} // namespace media
