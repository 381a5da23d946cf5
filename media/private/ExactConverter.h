#pragma once

// Private to the engine: the exact conversion of decoded frames to the BGRx picture the window
// shows and the JPEG encoder reads.

#include "FrameConverter.h"

#include <memory>

namespace media {

namespace exact {
class FusedConversion;
}

// Converts a decoder's frames exactly, with zimg: every sample at its depth, chroma
// interpolated linearly from where the frame's caps place it (as the stream says, or as its
// codec's standard does, which the engine states for decoders that say nothing:
// ChromaSiting.h; on the left, as in MPEG-2, where nothing says), the matrix and range the caps
// state (or GStreamer's assumption), rounded once to the nearest level, never dithered. An
// interlaced 4:2:0 frame's chroma is interpolated within each field. An alpha channel is composed
// onto black, the window's background. PQ and HLG films are tone-mapped to SDR BT.709. The target
// may have any size: a whole multiple of the upright frame repeats each pixel, any other size is
// filtered. What zimg does not take goes to GStreamer's converter. Keeps its zimg graph while
// frames and target stay alike: building one costs more than a conversion. The common 8-bit
// layouts at the frame's own size, upright, go through a kernel of our own that does zimg's
// arithmetic in one pass (ExactFused.h), with no rows between its steps.
class ExactConverter : public FrameConverter {
public:
    // Which conversion computes the exact picture: our own fused one for the common 8-bit
    // layouts (ExactFused.h) and zimg for the rest, or zimg alone, or the fused one alone
    // (convert() false for a frame it does not take). They give the same pixels, within a
    // level; the last two are for measuring them against each other.
    enum class Route { Fastest, Zimg, Fused };

    explicit ExactConverter(Route route = Route::Fastest);
    ~ExactConverter() override;
    ExactConverter(const ExactConverter&) = delete;
    ExactConverter& operator=(const ExactConverter&) = delete;

    // Whether zimg converts frames of this kind: planar, semi-planar and packed YUV, RGB and
    // grey of 8 to 16 bits a sample. The rest (packed 10-bit, tiled, palette) it does not.
    static bool takes(const GstVideoInfo& info);

    bool convert(const GstVideoFrame& frame, const FrameLook& look,
                 const PictureMemory& target) override;

    struct Plan; // a zimg graph and its buffers, for one kind of frame and target

private:
    bool convertExactly(const GstVideoFrame& frame, const FrameLook& look,
                        const PictureMemory& target);
    Route m_route;
    std::unique_ptr<Plan> m_plan;
    std::unique_ptr<exact::FusedConversion> m_fused;
    std::unique_ptr<FrameConverter> m_fallback;
};

} // namespace media
