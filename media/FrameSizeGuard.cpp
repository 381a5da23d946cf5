#include "FrameSizeGuard.h"

#include "Elements.h"
#include "EngineErrorCodes.h"
#include "GstHandle.h"

namespace media {

namespace {

// Larger frames are refused before a decoder allocates them: a 1 MB PNG of 20000 x 20000
// would otherwise take gigabytes and many seconds to preroll. An 8K film is a third of it.
constexpr double kMaxFramePixels = 100e6;
constexpr const char* kRefusedKey = "framelux-frame-too-large";
constexpr const char* kJpegKey = "framelux-jpeg-frames";
// Queues, capsfilters and typefind between a demuxer and a decoder are a handful at most.
constexpr int kMaxPassThroughHops = 8;

GstCaps* capsOf(GstPadProbeInfo* info) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(GST_PAD_PROBE_INFO_EVENT(info), &caps);
    return caps;
}

bool isCapsEvent(GstPadProbeInfo* info) {
    return (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0 &&
           GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS;
}

// The size the caps declare, when it is over the limit.
bool declaresTooLarge(const GstCaps* caps, gint& width, gint& height) {
    const GstStructure* structure =
        caps != nullptr && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    return structure != nullptr && gst_structure_get_int(structure, "width", &width) &&
           gst_structure_get_int(structure, "height", &height) &&
           static_cast<double>(width) * height > kMaxFramePixels;
}

// The element whose caps reach this sink pad, looking through the elements that pass caps on
// as they are (queues, multiqueues, capsfilters, typefind: GStreamer's "Generic" class).
gst::Element capsOrigin(GstPad* sinkPad) {
    gst::Pad upstream = gst::Pad::adopt(gst_pad_get_peer(sinkPad));
    for (int hop = 0; upstream && hop < kMaxPassThroughHops; ++hop) {
        gst::Element element = gst::Element::adopt(gst_pad_get_parent_element(upstream.get()));
        if (!element || !klassHas(element.get(), "Generic")) {
            return element;
        }
        // The input that feeds this output.
        gst::IteratorPtr links(gst_pad_iterate_internal_links(upstream.get()));
        gst::Value item;
        gst::Pad input;
        if (links && gst_iterator_next(links.get(), item.get()) == GST_ITERATOR_OK) {
            input = gst::Pad::ref(static_cast<GstPad*>(g_value_get_object(item.get())));
        }
        upstream = input ? gst::Pad::adopt(gst_pad_get_peer(input.get())) : gst::Pad();
    }
    return {};
}

// A size over the limit that a container declares for compressed frames is only a claim (a
// film of 176 x 144 frames may declare 60000 x 60000), and parsers pass such a claim on as
// if it were the stream's own.
bool isContainerClaim(GstPad* sinkPad, const GstCaps* caps) {
    return !gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw") &&
           isDemuxer(capsOrigin(sinkPad).get());
}

// Codecs whose frames carry their own size, which their decoders read and give in their output.
bool sizeInStream(const GstCaps* caps) {
    static constexpr const char* kCodecs[] = {
        "image/jpeg",   "video/x-vp8",  "video/x-vp9",    "video/x-av1",
        "video/x-h263", "video/x-h264", "video/x-h265",   "video/mpeg",
        "video/x-divx", "video/x-xvid", "video/x-theora", "video/x-flash-video",
    };
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    for (const char* codec : kCodecs) {
        if (gst_structure_has_name(structure, codec)) {
            return true;
        }
    }
    return false;
}

bool isJpeg(const GstCaps* caps) {
    return caps != nullptr && !gst_caps_is_empty(caps) &&
           gst_structure_has_name(gst_caps_get_structure(caps, 0), "image/jpeg");
}

// The size in a JPEG picture's frame header, found by walking the marker segments before
// it; false when the data holds no frame header before the first scan.
bool jpegFrameSize(const guint8* data, gsize size, gint& width, gint& height) {
    if (size < 4 || data[0] != 0xff || data[1] != 0xd8) {
        return false;
    }
    gsize at = 2;
    while (at + 4 <= size && data[at] == 0xff) {
        const guint8 marker = data[at + 1];
        if (marker == 0xff) { // fill byte
            ++at;
            continue;
        }
        // SOF0 to SOF15; C4, C8 and CC are tables and a reserved code in that range.
        const bool frameHeader =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frameHeader) {
            if (at + 9 > size) {
                return false;
            }
            height = (data[at + 5] << 8) | data[at + 6];
            width = (data[at + 7] << 8) | data[at + 8];
            return true;
        }
        if (marker == 0xda) { // start of scan
            return false;
        }
        at += 2 + ((gsize{data[at + 2]} << 8) | data[at + 3]);
    }
    return false;
}

bool jpegTooLarge(GstBuffer* buffer, gint& width, gint& height) {
    const gst::MappedBuffer bytes(buffer);
    return bytes.isMapped() && jpegFrameSize(bytes.data(), bytes.size(), width, height) &&
           static_cast<double>(width) * height > kMaxFramePixels;
}

void forgetSize(GstPadProbeInfo* info) {
    const gst::EventPtr event(GST_PAD_PROBE_INFO_EVENT(info)); // replaced: ours to drop
    gst::CapsPtr unsized(gst_caps_copy(capsOf(info)));
    for (guint i = 0; i < gst_caps_get_size(unsized.get()); ++i) {
        gst_structure_remove_fields(gst_caps_get_structure(unsized.get(), i), "width", "height",
                                    nullptr);
    }
    GstEvent* replacement = gst_event_new_caps(unsized.get());
    gst_event_set_seqnum(replacement, gst_event_get_seqnum(event.get()));
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
}

// Posts our error once and keeps the caps event and every buffer after it from the pad, so
// nothing decodes or allocates the frame. Other events pass: a pad that saw no segment would
// warn at the next buffer. The error is posted on the playbin itself, because decodebin drops
// errors of an element it is still trying out.
GstPadProbeReturn refuse(GstPad* pad, gint width, gint height, gpointer playbin) {
    g_object_set_data(asObject(pad), kRefusedKey, pad);
    auto* pipeline = static_cast<GstElement*>(playbin);
    gst::ErrorPtr error(g_error_new(ownErrorQuark(), OwnError::FrameTooLarge,
                                    "frame of %d x %d pixels", width, height));
    gst_element_post_message(
        pipeline, gst_message_new_error(GST_OBJECT_CAST(pipeline), error.get(), nullptr));
    return GST_PAD_PROBE_DROP;
}

// What a refused pad still lets through.
GstPadProbeReturn afterRefusal(GstPadProbeInfo* info) {
    const bool event = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0;
    return event && !isCapsEvent(info) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

bool wasRefused(GstPad* pad) {
    return g_object_get_data(asObject(pad), kRefusedKey) != nullptr;
}

// Streaming thread, on a decoder's output (the size it found in the stream) or on our bin's
// input: a frame over the limit is refused.
GstPadProbeReturn refuseHugeFrames(GstPad* pad, GstPadProbeInfo* info, gpointer playbin) {
    if (wasRefused(pad)) {
        return afterRefusal(info);
    }
    gint width = 0;
    gint height = 0;
    if (!isCapsEvent(info) || !declaresTooLarge(capsOf(info), width, height)) {
        return GST_PAD_PROBE_OK;
    }
    return refuse(pad, width, height, playbin);
}

// Streaming thread, on a decoder's input. A size from the stream's own headers (a parser's,
// or typefind's for a picture file) is judged before anything is decoded. A container's claim
// over the limit is forgotten where the frames carry their own size (VP8, Sorenson H.263,
// MPEG-4 from AVI and others that no parser reads first): the decoder's output is judged
// instead, as for any stream. Where they do not, the claim is all there is and is judged.
// Motion JPEG frames carry their size in their headers, which are read here as they come.
GstPadProbeReturn guardDecoderInput(GstPad* pad, GstPadProbeInfo* info, gpointer playbin) {
    if (wasRefused(pad)) {
        return afterRefusal(info);
    }
    gint width = 0;
    gint height = 0;
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        const bool jpeg = g_object_get_data(asObject(pad), kJpegKey) != nullptr;
        return jpeg && jpegTooLarge(GST_PAD_PROBE_INFO_BUFFER(info), width, height)
                   ? refuse(pad, width, height, playbin)
                   : GST_PAD_PROBE_OK;
    }
    if (!isCapsEvent(info)) {
        return GST_PAD_PROBE_OK;
    }
    const bool jpeg = isJpeg(capsOf(info));
    g_object_set_data(asObject(pad), kJpegKey, jpeg ? pad : nullptr);
    if (!declaresTooLarge(capsOf(info), width, height)) {
        return GST_PAD_PROBE_OK;
    }
    if (sizeInStream(capsOf(info)) && isContainerClaim(pad, capsOf(info))) {
        forgetSize(info); // the decoder's output is judged instead
        return GST_PAD_PROBE_OK;
    }
    return refuse(pad, width, height, playbin);
}

// Streaming thread, on a parser's input: a container's claim is forgotten, so the parser
// announces the size the stream's headers give, which the decoder's input then judges.
GstPadProbeReturn guardParserInput(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    gint width = 0;
    gint height = 0;
    if (isCapsEvent(info) && declaresTooLarge(capsOf(info), width, height) &&
        isContainerClaim(pad, capsOf(info))) {
        forgetSize(info);
    }
    return GST_PAD_PROBE_OK;
}

void addProbe(GstElement* element, const char* padName, GstPadProbeCallback probe,
              GstElement* playbin) {
    gst::Pad pad = gst::Pad::adopt(gst_element_get_static_pad(element, padName));
    if (pad) {
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, probe, playbin, nullptr);
    }
}

// Streaming thread (decodebin adds its elements there), before the element is linked. The
// playbin outlives its elements.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer playbin) {
    auto* pipeline = static_cast<GstElement*>(playbin);
    const bool video = klassHas(element, "Video") || klassHas(element, "Image");
    if (video && klassHas(element, "Decoder")) {
        addProbe(element, "sink", &guardDecoderInput, pipeline);
        // Its output, before it allocates a frame of that size.
        addProbe(element, "src", &refuseHugeFrames, pipeline);
    } else if (video && klassHas(element, "Parser")) {
        addProbe(element, "sink", &guardParserInput, pipeline);
    }
}

} // namespace

bool frameSizeAllowed(gint width, gint height) {
    return static_cast<double>(width) * height <= kMaxFramePixels;
}

void watchFrameSize(GstPad* pad, GstElement* playbin) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, &refuseHugeFrames, playbin, nullptr);
}

void watchDecoders(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&onElementAdded), playbin);
}

} // namespace media
