#pragma once

#include <QString>

#include <cstdint>
#include <stdexcept>

namespace media {

// The one error type of the engine layer. Users quote the code, so it is stable:
// 0x8004'DDCC with DD the domain and CC the code within it (table in EngineError.cpp).
class EngineError : public std::runtime_error {
public:
    EngineError(std::uint32_t code, const QString& text);

    const QString& text() const noexcept { return m_text; }
    std::uint32_t code() const noexcept { return m_code; }
    // "<text> ($<CODE>)." with the code in upper-case hexadecimal.
    QString message() const;

    // Errors of our own domain.
    static EngineError noVideo();  // play-time preparation without a connected video stream
    static EngineError timedOut(); // a state change that did not complete in time
    static EngineError notAFile(); // the box shows the code's text; the caller knows the path

private:
    std::uint32_t m_code;
    QString m_text;
};

} // namespace media
