#pragma once

// Private to the engine: how status codes are built and turned into EngineError.

#include "EngineError.h"

#include <glib.h>
#include <gst/gst.h>

#include <QString>

#include <cstdint>

namespace media {

// The domain byte of a status code 0x8004'DDCC.
enum class ErrorDomain : std::uint8_t {
    Core = 0x01,     // GStreamer's core errors
    Library = 0x02,  // GStreamer's library errors
    Resource = 0x03, // GStreamer's resource errors (files, devices)
    Stream = 0x04,   // GStreamer's stream errors (types, decoding)
    Engine = 0x05,   // ours
};

// Codes of our own domain. Also used as GError codes in ownErrorQuark(), so the streaming
// thread can post them on the bus.
namespace OwnError {
constexpr std::uint8_t Unknown = 0x00;
constexpr std::uint8_t NoVideo = 0x01;
constexpr std::uint8_t TimedOut = 0x02;
constexpr std::uint8_t NotAFile = 0x03;
constexpr std::uint8_t FrameTooLarge = 0x04;
constexpr std::uint8_t MissingElement = 0x05;
constexpr std::uint8_t StateChange = 0x06;
constexpr std::uint8_t NotActive = 0x07;
} // namespace OwnError

GQuark ownErrorQuark();

std::uint32_t errorCode(ErrorDomain domain, std::uint8_t within);
// The table's text for a code, empty when the table does not hold it.
QString errorText(std::uint32_t status);
// The whole table as Markdown; the README shows it (a test keeps the two equal).
QString errorTable();

EngineError makeEngineError(std::uint32_t status);
// A GError of one of GStreamer's domains or ours; a code the table does not hold becomes
// our "unknown" code.
EngineError engineErrorFrom(const GError* error);
// After a state change failed: the error the element that failed posted on the bus, taken off
// it, or our state-change error when none is there.
EngineError postedError(GstBus* bus);

} // namespace media
