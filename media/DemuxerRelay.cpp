#include "DemuxerRelay.h"

#include "Elements.h"

#include <atomic>
#include <memory>

namespace media {

namespace {

// The application message that carries a demuxer's error past decodebin.
constexpr const char* kDemuxerErrorName = "framelux-demuxer-error";

// A demuxer's own bus, between it and decodebin's.
class DemuxerRelay {
public:
    DemuxerRelay(gst::Bus decodebinBus, GstElement* playbin) : m_target(std::move(decodebinBus)) {
        g_weak_ref_init(&m_playbin, playbin);
        m_forwarded.store(0, std::memory_order_release);
    }
    ~DemuxerRelay() {
        m_forwarded.load(std::memory_order_acquire);
        g_weak_ref_clear(&m_playbin);
    }
    DemuxerRelay(const DemuxerRelay&) = delete;
    DemuxerRelay& operator=(const DemuxerRelay&) = delete;

    // The demuxer's thread.
    static GstBusSyncReply forward(GstBus*, GstMessage* message, gpointer self) {
        auto* relay = static_cast<DemuxerRelay*>(self);
        relay->m_forwarded.load(std::memory_order_acquire);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            const gst::Element playbin =
                gst::Element::adopt(static_cast<GstElement*>(g_weak_ref_get(&relay->m_playbin)));
            if (playbin) {
                GstStructure* carrier = gst_structure_new(kDemuxerErrorName, "error",
                                                          GST_TYPE_MESSAGE, message, nullptr);
                gst_element_post_message(
                    playbin.get(),
                    gst_message_new_application(GST_OBJECT_CAST(playbin.get()), carrier));
            }
        }
        // Dropping here means the message is ours: it goes on to decodebin as it would have.
        gst_bus_post(relay->m_target.get(), message);
        relay->m_forwarded.fetch_add(1, std::memory_order_release);
        return GST_BUS_DROP;
    }

private:
    gst::Bus m_target;
    GWeakRef m_playbin; // the playbin may be going while the demuxer still posts
    // The relay is made on one thread, used on the demuxer's and destroyed on whichever drops
    // the bus last. GStreamer's locks already order these, but the thread sanitizer cannot see
    // them; this counter states the same order where it can.
    std::atomic<unsigned> m_forwarded{0};
};

// Called in the thread that adds the element, before decodebin links it or changes its state.
void relayDemuxerErrors(GstBin* playbin, GstBin* parent, GstElement* element, gpointer) {
    if (!isDemuxer(element) || !madeBy(GST_ELEMENT_CAST(parent), "decodebin")) {
        return;
    }
    gst::Bus decodebinBus = gst::Bus::adopt(gst_element_get_bus(element));
    if (!decodebinBus) {
        return;
    }
    // Like a bin's bus for its children: no queue and no descriptors, only the handler.
    gst::Bus relayBus = gst::Bus::adopt(
        static_cast<GstBus*>(g_object_new(GST_TYPE_BUS, "enable-async", FALSE, nullptr)));
    auto relay = std::make_unique<DemuxerRelay>(std::move(decodebinBus), GST_ELEMENT_CAST(playbin));
    // The bus owns the relay from here and deletes it with the bus.
    gst_bus_set_sync_handler(relayBus.get(), &DemuxerRelay::forward, relay.release(),
                             [](gpointer self) { delete static_cast<DemuxerRelay*>(self); });
    gst_element_set_bus(element, relayBus.get());
}

} // namespace

void watchDemuxerErrors(GstElement* playbin) {
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&relayDemuxerErrors), nullptr);
}

Trial trialOf(GstMessage* carried) {
    GstElement* demuxer = GST_ELEMENT_CAST(GST_MESSAGE_SRC(carried));
    const gst::Handle<GstObject> parent =
        gst::Handle<GstObject>::adopt(gst_object_get_parent(GST_OBJECT_CAST(demuxer)));
    if (!parent) {
        return Trial::Failed;
    }
    // Decodebin locks the state of an element while it tries it out and unlocks it when
    // the element has passed.
    return gst_element_is_locked_state(demuxer) ? Trial::Running : Trial::Kept;
}

gst::MessagePtr carriedError(GstMessage* message) {
    const GstStructure* structure = gst_message_get_structure(message);
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_APPLICATION || structure == nullptr ||
        !gst_structure_has_name(structure, kDemuxerErrorName)) {
        return nullptr;
    }
    const GValue* value = gst_structure_get_value(structure, "error");
    auto* error = value != nullptr ? static_cast<GstMessage*>(g_value_get_boxed(value)) : nullptr;
    if (error == nullptr) {
        return nullptr;
    }
    const gst::ParsedError parsed = gst::parseError(error);
    if (g_error_matches(parsed.error.get(), GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN) ||
        g_error_matches(parsed.error.get(), GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND)) {
        return nullptr;
    }
    return gst::MessagePtr(gst_message_ref(error));
}

} // namespace media
