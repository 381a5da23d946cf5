/*
 * Gives decoded video a chroma siting taken from its codec when the decoder states none. A signal
 * on the playbin reports elements added at any depth, and video and image decoders get an event
 * probe on their output. The probe looks at caps events, finds the codec in the caps on the
 * decoder's input and passes on a replacement event. Call siteChromaByCodec before the decoders
 * are added, since those already there raise no signal.
 */
#include "ChromaSiting.h"

#include "Elements.h"
#include "GstHandle.h"

#include <string_view>

namespace media {

// Reads the first structure only; null or empty caps and a missing field all come back as unknown.
GstVideoChromaSite statedChromaSite(const GstCaps* caps) {
    const GstStructure* structure =
        caps != nullptr && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    const gchar* site =
        structure != nullptr ? gst_structure_get_string(structure, "chroma-site") : nullptr;
    return site != nullptr ? gst_video_chroma_site_from_string(site)
                           : GST_VIDEO_CHROMA_SITE_UNKNOWN;
}

// Takes the compressed caps of a decoder's input, not its raw output.
GstVideoChromaSite standardChromaSite(const GstCaps* codec) {
    const GstStructure* structure =
        codec != nullptr && !gst_caps_is_empty(codec) ? gst_caps_get_structure(codec, 0) : nullptr;
    if (structure == nullptr) {
        return GST_VIDEO_CHROMA_SITE_UNKNOWN;
    }
    // MPEG-1, MPEG-2 and MPEG-4 Part 2 share this media type, so the version decides: 1 gives JPEG
    // siting, 2 and 4 give MPEG2. Without the field, version stays 0 and the siting is unknown.
    if (gst_structure_has_name(structure, "video/mpeg")) {
        gint version = 0;
        gst_structure_get_int(structure, "mpegversion", &version);
        return version == 1   ? GST_VIDEO_CHROMA_SITE_JPEG
               : version >= 2 ? GST_VIDEO_CHROMA_SITE_MPEG2
                              : GST_VIDEO_CHROMA_SITE_UNKNOWN;
    }
    struct Standard {
        std::string_view codec;
        GstVideoChromaSite site;
    };
    // Names must match in full. A codec absent from this table yields unknown, and the probe then
    // leaves its caps as they are.
    static constexpr Standard kStandards[] = {
        {"video/x-h264", GST_VIDEO_CHROMA_SITE_MPEG2},
        {"video/x-h265", GST_VIDEO_CHROMA_SITE_MPEG2},
        {"video/x-h266", GST_VIDEO_CHROMA_SITE_MPEG2},
        {"video/x-vp9", GST_VIDEO_CHROMA_SITE_MPEG2},
        {"video/x-av1", GST_VIDEO_CHROMA_SITE_MPEG2},
        {"video/x-prores", GST_VIDEO_CHROMA_SITE_MPEG2},
        {"video/x-dnxhd", GST_VIDEO_CHROMA_SITE_MPEG2},
        {"video/x-divx", GST_VIDEO_CHROMA_SITE_MPEG2}, // MPEG-4 Part 2
        {"video/x-xvid", GST_VIDEO_CHROMA_SITE_MPEG2},
        {"video/x-h261", GST_VIDEO_CHROMA_SITE_JPEG},
        {"video/x-h263", GST_VIDEO_CHROMA_SITE_JPEG},
        {"video/x-flash-video", GST_VIDEO_CHROMA_SITE_JPEG}, // Sorenson H.263
        {"video/x-svq", GST_VIDEO_CHROMA_SITE_JPEG},
        {"image/jpeg", GST_VIDEO_CHROMA_SITE_JPEG},
        {"video/x-vp8", GST_VIDEO_CHROMA_SITE_JPEG},
        {"video/x-theora", GST_VIDEO_CHROMA_SITE_JPEG},
    };
    const std::string_view name = gst_structure_get_name(structure);
    for (const Standard& standard : kStandards) {
        if (standard.codec == name) {
            return standard.site;
        }
    }
    return GST_VIDEO_CHROMA_SITE_UNKNOWN;
}

namespace {

// Streaming thread, on a video decoder's output. A decoder states a siting the stream gives,
// or its library's own default for the codec; the others state nothing, and GStreamer would
// read that as centred.
GstPadProbeReturn stateCodecSiting(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) {
        return GST_PAD_PROBE_OK;
    }
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    // A siting the decoder states itself wins over the table.
    if (caps == nullptr || gst_caps_is_empty(caps) ||
        !gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw") ||
        gst_structure_has_field(gst_caps_get_structure(caps, 0), "chroma-site")) {
        return GST_PAD_PROBE_OK;
    }
    // A missing parent, sink pad or input caps passes down as null, ends as unknown, and the event
    // goes on unchanged.
    const gst::Element decoder = gst::Element::adopt(gst_pad_get_parent_element(pad));
    const gst::Pad input =
        gst::Pad::adopt(decoder ? gst_element_get_static_pad(decoder.get(), "sink") : nullptr);
    const gst::CapsPtr codec(input ? gst_pad_get_current_caps(input.get()) : nullptr);
    const GstVideoChromaSite site = standardChromaSite(codec.get());
    if (site == GST_VIDEO_CHROMA_SITE_UNKNOWN) {
        return GST_PAD_PROBE_OK;
    }
    // The parsed caps still belong to the event, so the field is set on a copy: H.264 output
    // without a siting leaves with chroma-site=mpeg2.
    gst::CapsPtr sited(gst_caps_copy(caps));
    const gst::StringPtr name(gst_video_chroma_site_to_string(site));
    gst_caps_set_simple(sited.get(), "chroma-site", G_TYPE_STRING, name.get(), nullptr);
    // The probe's slot owns its event, so the new one takes its place and the old reference is
    // dropped here.
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(sited.get());
    gst_event_unref(event);
    return GST_PAD_PROBE_OK;
}

// Streaming thread (decodebin adds its elements there), before the element is linked.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
    if (!klassHas(element, "Decoder") ||
        !(klassHas(element, "Video") || klassHas(element, "Image"))) {
        return;
    }
    const gst::Pad output = gst::Pad::adopt(gst_element_get_static_pad(element, "src"));
    if (output) {
        // The probe stays on the pad, so caps renegotiated in mid-stream are sited too.
        gst_pad_add_probe(output.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &stateCodecSiting,
                          nullptr, nullptr);
    }
}

} // namespace

void siteChromaByCodec(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&onElementAdded), nullptr);
}

} // namespace media
