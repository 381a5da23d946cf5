#pragma once

#include "VideoOutput.h"

#include <QImage>
#include <QLoggingCategory>
#include <QSize>

#include <memory>

class QWidget;

namespace controls {

// Which way the picture is painted, why not through X shared memory, and each conversion:
// QT_LOGGING_RULES="framelux.picture.debug=true" shows them.
Q_DECLARE_LOGGING_CATEGORY(lcPicture)

// Where the picture window's picture lives and how it reaches the screen. The engine converts
// each frame once, scaled to the window, straight into the surface's memory; the surface shows
// that memory as it is, again on every expose, until the next frame or size.
class PictureSurface {
public:
    virtual ~PictureSurface() = default;

    // Whether the window paints outside Qt's backing store (Qt::WA_PaintOnScreen): it then
    // needs a native window of its own, and paints without a QPainter.
    virtual bool paintsOnScreen() const = 0;
    // Memory for a picture of `size` device pixels, rows on 64-byte boundaries, that the screen
    // no longer reads: the last picture shown may be overwritten. Null bits when none can be
    // had. Holds what is written until the next call.
    virtual media::PictureMemory memory(QSize size) = 0;
    // From the window's paint event: the memory's picture over the whole window, or black when
    // `picture` is false (nothing converted, or no frame).
    virtual void paint(QWidget& window, bool picture) = 0;
    // The memory's picture, read-only and valid until the next call of memory().
    virtual QImage picture() const = 0;
    // Returns once the display has carried out what was asked of it so far: a window it is
    // still enlarging for a film, above all.
    virtual void awaitDisplay() = 0;
};

// X shared memory (MIT-SHM through xcb) where it works: the platform is X11, the display is
// local (a Unix socket: a remote or forwarded display cannot see our memory), the server takes
// memory by file descriptor, and the window's visual is 8-bit BGRx. Else the fallback: a
// picture in our memory, painted 1:1 with QPainter into Qt's backing store.
std::unique_ptr<PictureSurface> makePictureSurface();
// The fallback alone.
std::unique_ptr<PictureSurface> makeImageSurface();

} // namespace controls
