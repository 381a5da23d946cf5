/*
 * Turns failures reported by GStreamer or by the engine into EngineError values, which hold a
 * 32-bit status code and a text for the user. A GError passes through engineErrorFrom, which maps
 * its domain and code to a status; makeEngineError then looks up the text in kCodeTable, the table
 * that errorTable also prints. A status without a row ends as the Unknown error, so that row has
 * to stay in the table. postedError starts the same path from an error waiting on a bus.
 */
#include "EngineError.h"
#include "EngineErrorCodes.h"
#include "GstHandle.h"

#include <gst/gst.h>

#include <array>
#include <string_view>

namespace media {

namespace {

// Every status code the engine raises, with its text. Users quote these codes, so a code
// never changes meaning; new ones are added at the end of their domain.
// Code = 0x8004'DDCC: DD the domain (GStreamer's core, library, resource and stream
// domains, then ours), CC GStreamer's code within its domain, or ours.
struct CodeText {
    // The whole status as code() builds it, so errorText can compare it without taking it apart.
    std::uint32_t code;
    // Ends without a full stop, since formatMessage adds the code and the stop after it. The view
    // does not own its characters, so they must live as long as the table, as literals do.
    std::string_view text;
};

// Puts the domain in bits 8 to 15 and the code in bits 0 to 7: a domain of 2 with a code of 5
// gives 0x80040205. A domain above 0xFF would run into the fixed upper half.
constexpr std::uint32_t code(ErrorDomain domain, std::uint8_t within) {
    return 0x8004'0000u | (static_cast<std::uint32_t>(domain) << 8) | within;
}

// errorText takes the first row that matches, so the text of a second row with the same code would
// show up in errorTable only. The array's size is deduced from the rows, so a new row needs no
// count changed.
constexpr std::array kCodeTable{
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_FAILED), "The engine failed"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_TOO_LAZY), "The engine cannot do this yet"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_NOT_IMPLEMENTED),
             "The engine does not implement this"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_STATE_CHANGE),
             "The engine could not change state"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_PAD), "The engine could not connect a pin"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_THREAD), "The engine could not start a thread"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_NEGOTIATION),
             "No combination of media types could be agreed"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_EVENT), "The engine could not handle an event"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_SEEK), "The engine could not seek"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_CAPS), "The media type is not valid"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_TAG), "The engine could not handle a tag"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_MISSING_PLUGIN),
             "No decoder is installed for this media type"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_CLOCK), "The engine's clock failed"},
    CodeText{code(ErrorDomain::Core, GST_CORE_ERROR_DISABLED), "This engine feature is disabled"},

    CodeText{code(ErrorDomain::Library, GST_LIBRARY_ERROR_FAILED), "A media library failed"},
    CodeText{code(ErrorDomain::Library, GST_LIBRARY_ERROR_TOO_LAZY),
             "A media library cannot do this yet"},
    CodeText{code(ErrorDomain::Library, GST_LIBRARY_ERROR_INIT),
             "A media library could not be initialised"},
    CodeText{code(ErrorDomain::Library, GST_LIBRARY_ERROR_SHUTDOWN),
             "A media library could not be shut down"},
    CodeText{code(ErrorDomain::Library, GST_LIBRARY_ERROR_SETTINGS),
             "A media library refused its settings"},
    CodeText{code(ErrorDomain::Library, GST_LIBRARY_ERROR_ENCODE),
             "A media library could not encode"},

    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_FAILED), "The file could not be used"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_TOO_LAZY),
             "This kind of file cannot be used yet"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_NOT_FOUND), "The file was not found"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_BUSY), "The file or device is in use"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_OPEN_READ),
             "The file could not be opened for reading"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_OPEN_WRITE),
             "The file could not be opened for writing"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_OPEN_READ_WRITE),
             "The file could not be opened"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_CLOSE), "The file could not be closed"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_READ), "The file could not be read"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_WRITE),
             "The file could not be written"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_SEEK),
             "The file does not allow seeking"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_SYNC), "The file could not be synced"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_SETTINGS),
             "The device refused its settings"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_NO_SPACE_LEFT),
             "There is no space left on the device"},
    CodeText{code(ErrorDomain::Resource, GST_RESOURCE_ERROR_NOT_AUTHORIZED),
             "Access to the file was denied"},

    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_FAILED), "The stream failed"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_TOO_LAZY),
             "This kind of stream cannot be played yet"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_NOT_IMPLEMENTED),
             "This kind of stream is not supported"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_TYPE_NOT_FOUND),
             "The file is not a media file the engine knows"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_WRONG_TYPE),
             "The stream is of the wrong type"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_CODEC_NOT_FOUND),
             "No decoder is installed for the streams of this file"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_DECODE), "The stream could not be decoded"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_ENCODE), "The stream could not be encoded"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_DEMUX),
             "The file's streams could not be separated"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_MUX), "The streams could not be combined"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_FORMAT),
             "The stream's format is not valid"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_DECRYPT),
             "The stream could not be decrypted"},
    CodeText{code(ErrorDomain::Stream, GST_STREAM_ERROR_DECRYPT_NOKEY),
             "The stream is encrypted and no key is available"},

    CodeText{code(ErrorDomain::Engine, OwnError::Unknown), "The engine reported an unknown error"},
    CodeText{code(ErrorDomain::Engine, OwnError::NoVideo),
             "No video stream is connected to the renderer"},
    CodeText{code(ErrorDomain::Engine, OwnError::TimedOut),
             "The operation did not complete in time"},
    CodeText{code(ErrorDomain::Engine, OwnError::NotAFile), "The path is not a regular file"},
    CodeText{code(ErrorDomain::Engine, OwnError::FrameTooLarge),
             "The video's frames are larger than 100 megapixels"},
    CodeText{code(ErrorDomain::Engine, OwnError::MissingElement),
             "A part of the engine is not installed"},
    CodeText{code(ErrorDomain::Engine, OwnError::StateChange),
             "The engine refused the state change"},
    CodeText{code(ErrorDomain::Engine, OwnError::NotActive), "The filter graph is not active"},
};

} // namespace

// Gives callers outside this file the same packing as the table's rows, so that their status finds
// its text. The code is a single byte here; a wider one needs a range check first, as in
// engineErrorFrom.
std::uint32_t errorCode(ErrorDomain domain, std::uint8_t within) {
    return code(domain, within);
}

// Searches the rows in order. An unknown status gives an empty string, which makeEngineError takes
// to mean that there is no such code, so no row may have an empty text.
QString errorText(std::uint32_t status) {
    for (const CodeText& entry : kCodeTable) {
        if (entry.code == status) {
            return QString::fromUtf8(entry.text.data(), static_cast<qsizetype>(entry.text.size()));
        }
    }
    return {};
}

QString errorTable() {
    QString table = QStringLiteral("| Code | Meaning |\n|---|---|\n");
    for (const CodeText& entry : kCodeTable) {
        // The code is padded to eight hexadecimal digits. Upper-casing comes before the second
        // arg(), so it reaches the digits but leaves the case of the text alone.
        table += QStringLiteral("| $%1 | %2 |\n")
                     .arg(entry.code, 8, 16, QLatin1Char('0'))
                     .toUpper()
                     .arg(QString::fromUtf8(entry.text.data(),
                                            static_cast<qsizetype>(entry.text.size())));
    }
    return table;
}

// A null error stands for a failure that left no details and becomes StateChange.
EngineError engineErrorFrom(const GError* error) {
    if (error == nullptr) {
        return makeEngineError(errorCode(ErrorDomain::Engine, OwnError::StateChange));
    }
    struct DomainByte {
        GQuark quark;
        ErrorDomain domain;
    };
    // Built in each call, because quarks are numbers that GLib hands out at run time and cannot be
    // compile-time constants.
    const std::array domains{
        DomainByte{GST_CORE_ERROR, ErrorDomain::Core},
        DomainByte{GST_LIBRARY_ERROR, ErrorDomain::Library},
        DomainByte{GST_RESOURCE_ERROR, ErrorDomain::Resource},
        DomainByte{GST_STREAM_ERROR, ErrorDomain::Stream},
        DomainByte{ownErrorQuark(), ErrorDomain::Engine},
    };
    // A code outside 1 to 255 does not fit the status's one byte: 0x105 would be cut to 5 and show
    // the text of another error. Such codes, and domains not listed here, fall through to Unknown.
    // A code that fits but has no row becomes Unknown too, in makeEngineError.
    for (const DomainByte& entry : domains) {
        if (entry.quark == error->domain && error->code > 0 && error->code < 0x100) {
            return makeEngineError(errorCode(entry.domain, static_cast<std::uint8_t>(error->code)));
        }
    }
    return makeEngineError(errorCode(ErrorDomain::Engine, OwnError::Unknown));
}

// Does not wait: it takes the first error already on the bus, and the filtered pop discards the
// messages in front of it. With no error there the result is StateChange, so the caller gets an
// error either way and should ask only after something has failed.
EngineError postedError(GstBus* bus) {
    const gst::MessagePtr message{gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)};
    // The parsed error is a temporary that lives until the end of this statement's expression,
    // long enough for engineErrorFrom to read the raw pointer.
    return engineErrorFrom(message ? gst::parseError(message.get()).error.get() : nullptr);
}

// The same string gives the same quark in each call, which is what lets engineErrorFrom recognise
// the engine's own errors by domain. GLib keeps the pointer instead of a copy, so the string has
// to be a literal.
GQuark ownErrorQuark() {
    return g_quark_from_static_string("framelux-engine-error-quark");
}

namespace {
// Both values go in with one arg() call, so a percent sign and digit inside the text are not taken
// for a place marker. The text "T" with 0x80040205 gives "T ($80040205)."
QString formatMessage(std::uint32_t code, const QString& text) {
    return QStringLiteral("%1 ($%2).").arg(text, QString::number(code, 16).toUpper());
}
} // namespace

// what() carries the whole message, as the error box shows it.
EngineError::EngineError(std::uint32_t code, const QString& text)
    : std::runtime_error(formatMessage(code, text).toStdString()), m_code(code), m_text(text) {
}

// Uses the same formatting as the constructor does for what(), so the two agree.
QString EngineError::message() const {
    return formatMessage(m_code, m_text);
}

// For a status without a text it calls itself once with Unknown, and the status asked for is lost.
// The recursion ends because kCodeTable has a row for Unknown; without that row it would not
// return.
EngineError makeEngineError(std::uint32_t status) {
    QString text = errorText(status);
    if (text.isEmpty()) {
        return makeEngineError(errorCode(ErrorDomain::Engine, OwnError::Unknown));
    }
    return EngineError(status, text);
}

// This and the two functions below only fix the code; their wording comes from kCodeTable and
// changes with it.
EngineError EngineError::noVideo() {
    return makeEngineError(errorCode(ErrorDomain::Engine, OwnError::NoVideo));
}

EngineError EngineError::timedOut() {
    return makeEngineError(errorCode(ErrorDomain::Engine, OwnError::TimedOut));
}

EngineError EngineError::notAFile() {
    return makeEngineError(errorCode(ErrorDomain::Engine, OwnError::NotAFile));
}

} // namespace media
