#pragma once

// The engine's unit conversions: the windows count positions in 100 ns ticks or seconds and
// volume in hundredths of a decibel above -100 dB; GStreamer counts nanoseconds and a linear
// gain.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace media::units {

constexpr std::int64_t kNsPerTick = 100;

constexpr std::int64_t ticksToNs(std::int64_t ticks) {
    // Clamped so that the product cannot overflow.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / kNsPerTick;
    return std::clamp(ticks, -limit, limit) * kNsPerTick;
}

constexpr std::int64_t nsToTicks(std::int64_t ns) {
    return ns / kNsPerTick;
}

inline double nsToSeconds(std::int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

// Not a number: nothing. Out of range: clamped to half the range, which no film reaches.
inline std::optional<std::int64_t> secondsToNs(double seconds) {
    if (!std::isfinite(seconds)) {
        return std::nullopt;
    }
    const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 2e9;
    return std::llround(std::clamp(seconds, -limit, limit) * 1e9);
}

// Volume v = 100 x dB + 10000, so linear = 10^((v - 10000) / 2000).
inline double volumeToLinear(int volume) {
    return std::pow(10.0, (volume - 10000) / 2000.0);
}

inline int linearToVolume(double linear) {
    if (linear <= 0) {
        return 0;
    }
    const long value = std::lround(2000.0 * std::log10(linear) + 10000.0);
    return static_cast<int>(std::clamp(value, 0L, 10000L));
}

} // namespace media::units
