#include "Graph.h"

#include "Elements.h"
#include "Logging.h"

namespace media {

namespace {

// An empty graph is at 0 s of nothing; a film that cannot tell (a raw stream's length before
// it has been read) has no answer, which is not 0 s.
std::optional<std::int64_t> answer(bool hasFilm, bool known, gint64 ns) {
    if (!hasFilm) {
        return 0;
    }
    return known && ns >= 0 ? std::optional<std::int64_t>(ns) : std::nullopt;
}

} // namespace

std::optional<std::int64_t> Graph::durationNs() const {
    gint64 ns = -1;
    const bool known = hasFilm && gst_element_query_duration(playbin.get(), GST_FORMAT_TIME, &ns);
    return answer(hasFilm, known, ns);
}

std::optional<std::int64_t> Graph::playbinPositionNs() const {
    gint64 ns = -1;
    const bool known = hasFilm && gst_element_query_position(playbin.get(), GST_FORMAT_TIME, &ns);
    return answer(hasFilm, known, ns);
}

gst::CapsPtr Graph::videoCaps() const {
    if (!hasFilm) {
        return nullptr;
    }
    gst::Pad sink = gst::Pad::adopt(gst_element_get_static_pad(renderer.get(), "sink"));
    return gst::CapsPtr(sink ? gst_pad_get_current_caps(sink.get()) : nullptr);
}

std::optional<double> Graph::frameTime() const {
    const gst::CapsPtr caps = videoCaps();
    if (!caps) {
        return std::nullopt;
    }
    gint num = 0;
    gint den = 1;
    if (!gst_structure_get_fraction(gst_caps_get_structure(caps.get(), 0), "framerate", &num,
                                    &den) ||
        num <= 0) {
        return 0.0; // a still picture (0/1) has no frame time
    }
    return static_cast<double>(den) / num;
}

GstStateChangeReturn Graph::raiseState(GstState target) {
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    // After the error the answer is FAILURE, with PAUSED still pending. From READY the playbin
    // refuses PAUSED once its stream has failed; from NULL it starts over as when it opened.
    gst_element_get_state(playbin.get(), &current, &pending, 0);
    if (current <= GST_STATE_READY && pending >= GST_STATE_PAUSED) {
        qCDebug(lcEngine) << "a preroll left unfinished is abandoned before going to"
                          << gst_element_state_get_name(target);
        gst_element_set_state(playbin.get(), GST_STATE_NULL);
    }
    return gst_element_set_state(playbin.get(), target);
}

void Graph::awaitQueuedFrames(std::chrono::milliseconds bound) const {
    if (!playbin) {
        return;
    }
    // The playbin's own queue in front of its video sink, ours.
    const gst::Element queue =
        gst::Element::adopt(gst_bin_get_by_name(playbin.as<GstBin>(), "vqueue"));
    if (!queue) {
        return;
    }
    guint most = 0;
    g_object_get(asObject(queue.get()), "max-size-buffers", &most, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    constexpr gulong kPollUs = 2000;
    for (;;) {
        guint held = 0;
        g_object_get(asObject(queue.get()), "current-level-buffers", &held, nullptr);
        if (most == 0 || held >= most) {
            return;
        }
        // Said only then: the engine's log takes what is out of the way, not every play.
        if (std::chrono::steady_clock::now() >= deadline) {
            qCDebug(lcEngine) << "playing starts with" << held << "of" << most
                              << "frames queued, the decoder still behind";
            return;
        }
        g_usleep(kPollUs);
    }
}

bool Graph::hasAudio() const {
    if (!hasFilm) {
        return false;
    }
    gint streams = 0;
    g_object_get(asObject(playbin.get()), "n-audio", &streams, nullptr);
    return streams > 0;
}

} // namespace media
