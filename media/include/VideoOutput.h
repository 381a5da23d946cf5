#pragma once

// The video output: what the windows rely on to show the film's picture and to grab it.

#include <QImage>
#include <QObject>
#include <QSize>
#include <QtGlobal>

#include <optional>

namespace media {

// Memory a picture is written into: `height` rows of `width` 32-bit BGRx pixels (native-endian
// 0xffRRGGBB words, QImage::Format_RGB32), each row `bytesPerLine` bytes after the one before.
// Whoever hands it to the engine owns it and keeps it alive while it is written. Rows that
// start on 64-byte boundaries are written fastest (vector code).
struct PictureMemory {
    uchar* bits = nullptr;
    int width = 0;
    int height = 0;
    qsizetype bytesPerLine = 0;
    // 8: a BGRx word a pixel (QImage::Format_RGB32). 16: red, green, blue and an unused word
    // of 16 bits each (QImage::Format_RGBX64), for a film of more than 8 bits a sample.
    int componentBits = 8;
};

// The engine's side of the picture. Every entry is called on Qt's thread, the one the graph
// lives in; the engine's streaming threads never call into the windows.
//
// | entry                   | what the windows may rely on                                        |
// |-------------------------|---------------------------------------------------------------------|
// | frameReady              | Another frame is shown: one played, or the one a position or a step |
// |                         | chose. Emitted on Qt's thread, queued from the streaming thread,    |
// |                         | and coalesced: while one notice is pending no other is sent, so a   |
// |                         | slow receiver sees the newest frame once rather than a backlog.     |
// | currentFrame            | The frame shown (the last one rendered while running, the one a     |
// |                         | position chose while paused) as a BGRx picture (Format_RGB32) of    |
// |                         | its decoded size, upright. Null before a film's first frame and     |
// |                         | once the film is gone. Until the next frame every call returns the  |
// |                         | same picture, sharing the engine's memory: read-only, so writing to |
// |                         | it makes a copy first.                                              |
// | currentFrameAtFilmDepth | The same frame at the depth the decoder gives it: for a film of     |
// |                         | more than 8 bits a sample, red, green and blue of 16 bits each      |
// |                         | (Format_RGBX64), from the same exact conversion rounded once to 16  |
// |                         | bits (not currentFrame's picture widened); else currentFrame's.     |
// |                         | Converted afresh at every call: for a still that keeps the depth.   |
// | convertCurrentFrameInto | The same frame written into `target`, scaled to the target's size;  |
// |                         | false, and the target untouched, when currentFrame would be null.   |
// |                         | At the picture's own size the target holds exactly currentFrame's   |
// |                         | pixels; at a whole multiple of it in each direction each of them is |
// |                         | repeated exactly (a zoom is a true copy); any other size is         |
// |                         | filtered by the conversion's own filter, bilinear. Converts on      |
// |                         | every call and keeps nothing: a painter converts each frame once,   |
// |                         | straight into the memory it shows, and shows that memory again      |
// |                         | until the frame or the size changes.                                |
// | videoSize               | The picture's size in pixels: the decoded size with the film's      |
// |                         | orientation applied (a film stored turned by 90 degrees reports its |
// |                         | height as its width), the pixel aspect ratio not. Empty without a   |
// |                         | video stream connected to the renderer.                             |
// | hasVideo                | A video stream is connected to the renderer: its format is agreed.  |
//
// Orientation: the engine turns and mirrors the picture as the film's orientation tag says as
// it converts it, so every entry above sees it upright.
//
// Conversion: the engine converts, on Qt's thread, when a frame is asked for, so a frame
// dropped as late or passed over is never converted; each is converted exactly (the decoder's
// own picture, never dithered; HDR tone-mapped to SDR BT.709). For currentFrame an upright
// frame the decoder gives as BGRx is wrapped without a copy; any other is written by the
// engine's converter into PictureMemory that the engine owns: a picture of the upright size,
// rows on 64-byte boundaries, reused once no copy of it is held any more.
// convertCurrentFrameInto writes into the caller's memory instead, and does not make
// currentFrame's picture.
class VideoOutput : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QImage currentFrame() const = 0;
    virtual bool convertCurrentFrameInto(const PictureMemory& target) const = 0;
    virtual QImage currentFrameAtFilmDepth() const { return currentFrame(); }
    virtual std::optional<QSize> videoSize() const = 0;
    virtual bool hasVideo() const = 0;
    // Whether the film plays on, so that more frames are coming.
    virtual bool playsOn() const = 0;

signals:
    void frameReady();
};

} // namespace media
