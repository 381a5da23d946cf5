// Where a still comes from: the shown frame and when the film was made.

#include "GraphPrivate.h"

namespace media {

std::optional<QDateTime> filmMadeIn(const GstTagList* tags) {
    GstDateTime* raw = nullptr;
    if (tags == nullptr || !gst_tag_list_get_date_time(tags, GST_TAG_DATE_TIME, &raw)) {
        return std::nullopt;
    }
    const gst::DateTimePtr made(raw);
    // A day alone (QuickTime's "day" text may hold no more) does not place the frame in it.
    if (!gst_date_time_has_second(made.get())) {
        return std::nullopt;
    }
    const gst::GDateTimePtr moment(gst_date_time_to_g_date_time(made.get()));
    if (!moment) {
        return std::nullopt;
    }
    return QDateTime::fromMSecsSinceEpoch(g_date_time_to_unix(moment.get()) * 1000 +
                                              g_date_time_get_microsecond(moment.get()) / 1000,
                                          Qt::UTC);
}

StillOrigin TFilterGraph::stillOrigin() const {
    StillOrigin origin;
    if (const std::optional<ShownFrame> shown = shownFrame()) {
        origin.frame = StillOrigin::Frame{shown->startNs, shown->number, shown->exactNumber};
    }
    if (hasVideo()) {
        origin.filmMade = d->facts().filmMade;
    }
    return origin;
}

} // namespace media
