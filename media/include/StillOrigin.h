#pragma once

#include <QDateTime>

#include <cstdint>
#include <optional>

namespace media {

// Where a still came from, written into it as it is saved (saveSnapshot); the film's name
// comes with the save. Empty parts are left out of the still.
struct StillOrigin {
    // The frame: its start from the film's first frame, and its number counted from 0 there;
    // `exactNumber` false where the number is reckoned from an irregular or unknown rate.
    struct Frame {
        std::int64_t startNs = 0;
        std::int64_t number = 0;
        bool exactNumber = false;
    };
    std::optional<Frame> frame;
    // When the film was made, in UTC, as its container records it (MP4 and QuickTime's
    // creation time, Matroska's date); empty where it records nothing.
    std::optional<QDateTime> filmMade;
};

} // namespace media
