#include "PictureSurface.h"

#include <QPainter>
#include <QWidget>

#include <cstdlib>

namespace controls {

namespace {

// The picture in our own memory, copied 1:1 into Qt's backing store when painted: where X
// shared memory is missing (another platform, a remote display).
class ImageSurface : public PictureSurface {
public:
    bool paintsOnScreen() const override { return false; }
    // Qt's backing store waits for the display itself before it paints.
    void awaitDisplay() override {}

    media::PictureMemory memory(QSize size) override {
        if (m_image.size() != size) {
            m_image = alignedImage(size);
        }
        if (m_image.isNull()) {
            return {};
        }
        return {m_image.bits(), m_image.width(), m_image.height(), m_image.bytesPerLine()};
    }

    void paint(QWidget& window, bool picture) override {
        QPainter painter(&window);
        if (!picture || m_image.isNull()) {
            painter.fillRect(window.rect(), Qt::black);
            return;
        }
        // Converted at the window's size in device pixels: drawn pixel for pixel.
        m_image.setDevicePixelRatio(window.devicePixelRatio());
        painter.drawImage(QPoint(0, 0), m_image);
    }

    QImage picture() const override {
        return QImage(m_image.constBits(), m_image.width(), m_image.height(),
                      m_image.bytesPerLine(), m_image.format());
    }

private:
    // Rows on 64-byte boundaries, as the engine's own pictures: the conversion's vector code
    // writes them fastest.
    static QImage alignedImage(QSize size) {
        constexpr qsizetype kAlignment = 64;
        if (size.isEmpty()) {
            return {};
        }
        const qsizetype stride =
            (qsizetype(size.width()) * 4 + kAlignment - 1) / kAlignment * kAlignment;
        void* pixels = std::aligned_alloc(kAlignment, static_cast<size_t>(stride * size.height()));
        if (pixels == nullptr) {
            return {};
        }
        return QImage(
            static_cast<uchar*>(pixels), size.width(), size.height(), stride, QImage::Format_RGB32,
            [](void* block) { std::free(block); }, pixels);
    }

    QImage m_image;
};

} // namespace

std::unique_ptr<PictureSurface> makeImageSurface() {
    return std::make_unique<ImageSurface>();
}

} // namespace controls
