#include "FrameSelector.h"

#include <algorithm>
#include <utility>

namespace media {

namespace {

constexpr const char* kAnnouncement = "framelux-frame-selected";

FrameCache::Frame copyOf(const FrameCache::Frame& frame) {
    return {gst::refSample(frame.sample.get()), frame.start};
}

} // namespace

FrameSelector::FrameSelector(Show show, std::size_t cacheBytes)
    : m_show(std::move(show)), m_cache(cacheBytes) {
    gst_segment_init(&m_segment, GST_FORMAT_UNDEFINED);
}

FrameSelector::~FrameSelector() = default;

void FrameSelector::attach(GstPad* rendererInput, GstElement* announcer) {
    {
        std::lock_guard lock(m_mutex);
        m_announcer = announcer;
    }
    // Flushes are not data: they are asked for by name.
    const auto types = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM |
                                                    GST_PAD_PROBE_TYPE_EVENT_FLUSH);
    gst_pad_add_probe(rendererInput, types, &FrameSelector::probe, this, nullptr);
}

void FrameSelector::watchDecoder(GstPad* decoderInput) {
    const auto types = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                    GST_PAD_PROBE_TYPE_EVENT_FLUSH);
    gst_pad_add_probe(decoderInput, types, &FrameSelector::decoderProbe, this, nullptr);
}

std::uint64_t FrameSelector::arm(std::int64_t target, bool fromHead, bool keepLeadIn) {
    std::lock_guard lock(m_mutex);
    m_target = target;
    m_leadIn = keepLeadIn && !fromHead ? LeadIn::AwaitingFlush : LeadIn::No;
    m_result = {};
    m_candidate.reset();
    if (fromHead) {
        m_armed = Armed::Yes;
        if (m_head && !m_ended) {
            if (!m_cache.contains(m_head->start)) {
                m_cache.add(m_head->sample.get(), m_head->start, std::nullopt);
            }
            m_previous = m_head->start;
            if (m_head->start <= target) {
                m_candidate = copyOf(*m_head);
            }
        }
    } else {
        m_armed = Armed::AwaitingSegment;
    }
    return ++m_selection;
}

void FrameSelector::disarm() {
    std::lock_guard lock(m_mutex);
    m_armed = Armed::No;
    m_candidate.reset();
}

FrameSelector::Result FrameSelector::result(std::uint64_t selection) const {
    std::lock_guard lock(m_mutex);
    return selection == m_selection ? m_result : Result{};
}

std::optional<std::int64_t> FrameSelector::headStart() const {
    std::lock_guard lock(m_mutex);
    if (!m_head || m_ended) {
        return std::nullopt;
    }
    return m_head->start;
}

std::optional<FrameCache::Frame> FrameSelector::cached(std::int64_t target) const {
    std::lock_guard lock(m_mutex);
    return m_cache.find(target);
}

std::optional<std::int64_t> FrameSelector::cachedFollowing(std::int64_t start) const {
    std::lock_guard lock(m_mutex);
    return m_cache.following(start);
}

FrameSelector::Result FrameSelector::cutShort(std::uint64_t selection) {
    std::lock_guard lock(m_mutex);
    if (selection != m_selection) {
        return {};
    }
    if (m_armed != Armed::No && m_candidate) {
        FrameCache::Frame shown = std::move(*m_candidate);
        finish(Outcome::Nearest, std::move(shown));
    }
    m_armed = Armed::No;
    m_candidate.reset();
    return m_result;
}

std::optional<std::int64_t> FrameSelector::startOf(const GstSegment& segment, GstBuffer* buffer) {
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || segment.format != GST_FORMAT_TIME) {
        return std::nullopt;
    }
    guint64 time = 0;
    const int sign =
        gst_segment_to_stream_time_full(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer), &time);
    if (sign == 0) {
        return std::nullopt;
    }
    return sign > 0 ? static_cast<std::int64_t>(time) : -static_cast<std::int64_t>(time);
}

void FrameSelector::forget() {
    std::lock_guard lock(m_mutex);
    m_cache.clear();
    m_armed = Armed::No;
    m_candidate.reset();
    m_previous.reset();
    m_head.reset();
    m_ended = false;
    m_caps.reset();
    m_frameNs = 0;
    m_lastSeen.reset();
    m_irregular = false;
    m_leadIn = LeadIn::No;
    m_widened.reset();
    gst_segment_init(&m_segment, GST_FORMAT_UNDEFINED);
}

GstPadProbeReturn FrameSelector::probe(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* selector = static_cast<FrameSelector*>(self);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        return selector->onBuffer(GST_PAD_PROBE_INFO_BUFFER(info));
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) &
        (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
        return selector->onEvent(info);
    }
    return GST_PAD_PROBE_OK; // buffer lists do not reach a raw video sink
}

GstPadProbeReturn FrameSelector::decoderProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* selector = static_cast<FrameSelector*>(self);
    switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
    case GST_EVENT_FLUSH_STOP: {
        std::lock_guard lock(selector->m_mutex);
        if (selector->m_leadIn == LeadIn::AwaitingFlush) {
            selector->m_leadIn = LeadIn::AwaitingSegment;
        }
        break;
    }
    case GST_EVENT_SEGMENT:
        selector->widenSegment(info);
        break;
    default:
        break;
    }
    return GST_PAD_PROBE_OK;
}

// Only the segment after the flush of a selection that keeps its lead-in, and back to stream
// time 0 at most (stream times are unsigned): the demuxer starts at a keyframe, so what comes
// before the seek's start is the lead-in alone.
void FrameSelector::widenSegment(GstPadProbeInfo* info) {
    std::lock_guard lock(m_mutex);
    if (m_leadIn != LeadIn::AwaitingSegment || m_armed == Armed::No) {
        return;
    }
    m_leadIn = LeadIn::No;
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    // Only forward at normal speed does a stream time move as the buffer times do.
    if (segment->format != GST_FORMAT_TIME || segment->rate < 1.0 || segment->rate > 1.0 ||
        segment->applied_rate < 1.0 || segment->applied_rate > 1.0) {
        return;
    }
    const guint64 by = std::min(segment->start, segment->time);
    if (by == 0) {
        return;
    }
    GstSegment widened;
    gst_segment_copy_into(segment, &widened);
    widened.start -= by;
    widened.time -= by;
    widened.offset += by;
    const guint32 seqnum = gst_event_get_seqnum(event);
    GstEvent* replacement = gst_event_new_segment(&widened);
    gst_event_set_seqnum(replacement, seqnum);
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
    m_widened = Widened{seqnum, by};
}

GstPadProbeReturn FrameSelector::onEvent(GstPadProbeInfo* info) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    std::lock_guard lock(m_mutex);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_STREAM_START:
        // What follows a flush or a new start is the new segment's, whether or not a decoder
        // holds that segment back until its first frame (it may have none: a stream that ends
        // at once).
        if (m_armed == Armed::AwaitingSegment) {
            m_armed = Armed::Yes;
        }
        m_previous.reset();
        m_head.reset();
        m_ended = false;
        m_lastSeen.reset();
        break;
    case GST_EVENT_CAPS: {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        m_caps.reset(gst_caps_ref(caps));
        gint num = 0;
        gint den = 1;
        m_frameNs =
            gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den) &&
                    num > 0 && den > 0
                ? static_cast<std::int64_t>(gst_util_uint64_scale_int_round(GST_SECOND, den, num))
                : 0;
        break;
    }
    case GST_EVENT_SEGMENT: {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        gst_segment_copy_into(segment, &m_segment);
        // A widened segment goes on to the renderer as the seek made it (elements between
        // make new events, but keep the seek's number).
        if (m_widened && gst_event_get_seqnum(event) == m_widened->seqnum &&
            m_segment.format == GST_FORMAT_TIME && m_segment.offset >= m_widened->by) {
            m_segment.start += m_widened->by;
            m_segment.time += m_widened->by;
            m_segment.offset -= m_widened->by;
            GstEvent* restored = gst_event_new_segment(&m_segment);
            gst_event_set_seqnum(restored, m_widened->seqnum);
            gst_event_unref(event);
            GST_PAD_PROBE_INFO_DATA(info) = restored;
        }
        m_previous.reset(); // frames of another segment are not known to follow each other
        m_lastSeen.reset();
        if (m_armed == Armed::AwaitingSegment) {
            m_armed = Armed::Yes;
        }
        break;
    }
    case GST_EVENT_EOS:
        m_ended = true;
        if (m_previous) {
            m_cache.markLast(*m_previous);
        }
        if (m_armed == Armed::Yes) {
            decideNow(Outcome::Ended);
        }
        break;
    case GST_EVENT_GAP:
        // The paused renderer prerolls on a gap and takes nothing more until it is released:
        // whatever came up to it is all this selection gets.
        if (m_armed == Armed::Yes) {
            decideNow(Outcome::Missed);
        }
        break;
    default:
        break;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn FrameSelector::onBuffer(GstBuffer* buffer) {
    std::lock_guard lock(m_mutex);
    const std::optional<std::int64_t> start = startOf(m_segment, buffer);
    if (!start) {
        return GST_PAD_PROBE_OK; // nothing to judge it by; the renderer decides
    }
    // Frames that leave the rate's grid (held frames, a variable rate, two with one start) make
    // the film's frame numbers estimates.
    if (m_lastSeen && m_frameNs > 0 && std::abs(*start - *m_lastSeen - m_frameNs) > kOffGridNs) {
        m_irregular = true;
    }
    m_lastSeen = *start;
    FrameCache::Frame frame{
        gst::SamplePtr(gst_sample_new(buffer, m_caps.get(), &m_segment, nullptr)), *start};
    if (m_armed == Armed::Yes) {
        m_cache.add(frame.sample.get(), *start, m_previous);
        m_previous = *start;
        if (*start <= m_target) {
            // Of equal starts the later frame wins; an earlier start arriving late does not.
            if (!m_candidate || *start >= m_candidate->start) {
                m_candidate = std::move(frame);
            }
            return GST_PAD_PROBE_DROP;
        }
        m_head = copyOf(frame);
        if (m_candidate) {
            FrameCache::Frame shown = std::move(*m_candidate);
            finish(Outcome::Found, std::move(shown));
        } else {
            finish(Outcome::Overshot, std::move(frame));
        }
        return GST_PAD_PROBE_OK;
    }
    // A lead-in frame after its selection ended: before the segment the renderer has.
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTime end = GST_BUFFER_DURATION_IS_VALID(buffer)
                                 ? pts + GST_BUFFER_DURATION(buffer)
                                 : GST_CLOCK_TIME_NONE;
    if (!gst_segment_clip(&m_segment, GST_FORMAT_TIME, pts, end, nullptr, nullptr)) {
        return GST_PAD_PROBE_DROP;
    }
    m_previous.reset(); // frames that pass unjudged are not cached, so not linked either
    m_head = std::move(frame);
    return GST_PAD_PROBE_OK;
}

void FrameSelector::decideNow(Outcome withoutFrame) {
    if (m_candidate) {
        FrameCache::Frame shown = std::move(*m_candidate);
        finish(Outcome::Found, std::move(shown));
    } else {
        finish(withoutFrame, {});
    }
}

void FrameSelector::finish(Outcome outcome, FrameCache::Frame shown) {
    m_armed = Armed::No;
    m_candidate.reset();
    m_result = {outcome, shown.start};
    if (shown.sample) {
        m_show(std::move(shown.sample));
    }
    if (m_announcer != nullptr) {
        gst_element_post_message(
            m_announcer, gst_message_new_application(GST_OBJECT_CAST(m_announcer),
                                                     gst_structure_new_empty(kAnnouncement)));
    }
}

} // namespace media
