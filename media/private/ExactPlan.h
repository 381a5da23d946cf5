#pragma once

// Private to the exact converter (ExactConverter.cpp and the files beside it): the zimg graph
// it builds for one kind of frame and target, and the callbacks that feed it rows and place
// the rows it gives.

#include "ExactConverter.h"

#include <zimg.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace media::exact {

// zimg's vector code wants its rows on 32-byte boundaries; 64 costs nothing more.
constexpr std::size_t kAlignment = 64;

inline std::size_t roundUp(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};
using AlignedBlock = std::unique_ptr<std::uint8_t, FreeDeleter>;

AlignedBlock alignedBlock(std::size_t bytes);

struct GraphDeleter {
    void operator()(zimg_filter_graph* graph) const { zimg_filter_graph_free(graph); }
};
using GraphPtr = std::unique_ptr<zimg_filter_graph, GraphDeleter>;

// What a plan is made for: frames and targets that agree on all of it share one.
struct PlanKey {
    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
    int width = 0;
    int height = 0;
    GstVideoColorimetry colorimetry{};
    GstVideoChromaSite chromaSite = GST_VIDEO_CHROMA_SITE_UNKNOWN;
    bool fields = false;
    int targetWidth = 0;
    int targetHeight = 0;
    GstVideoOrientationMethod orientation = GST_VIDEO_ORIENTATION_IDENTITY;
    double signalPeak = 0;
    int outputBits = 8; // the target's: 8 or 16 a component

    bool operator==(const PlanKey& other) const;
};

bool turnsSideways(GstVideoOrientationMethod orientation);

// How the frame's colours are read (ExactPlan.cpp): its matrix as zimg names it (GStreamer's
// assumption where the caps say none), where its chroma lies, and whether it is HDR, whose
// light, not its signal, is what the picture shows.
zimg_matrix_coefficients_e zimgMatrix(const GstVideoInfo& info);
zimg_chroma_location_e zimgChromaLocation(GstVideoChromaSite site);
bool highDynamicRange(const GstVideoInfo& info);

// The start of a component's samples in a mapped frame.
const std::uint8_t* componentData(const GstVideoFrame& frame, int component);

} // namespace media::exact

namespace media {

// A zimg graph for each pass (the frame, or each of its fields), and the buffers they use.
struct ExactConverter::Plan {
    exact::PlanKey key;
    const GstVideoFormatInfo* format = nullptr;
    std::array<int, 4> components{};
    int planes = 3; // zimg's: 3, or 4 with alpha
    int subsampleW = 0;
    int subsampleH = 0;
    int depth = 8;
    int bytesPerSample = 1;
    int sourceWidth = 0; // zimg's source: the frame, or a field, padded to whole chroma samples
    std::array<int, 2> sourceHeight{};
    std::array<int, 2> fieldHeight{}; // rows of the frame in each pass
    int passes = 1;
    // The picture zimg writes, as stored (not turned), and how many times each of its pixels
    // repeats in the target.
    int outputWidth = 0;
    std::array<int, 2> outputHeight{};
    int repeatX = 1;
    int repeatY = 1;
    bool whole = true;   // the target a whole multiple of the frame: zimg keeps its size
    int storedWidth = 0; // the target's size, turned back to the frame's
    int storedHeight = 0;
    std::array<exact::GraphPtr, 2> graphs;
    exact::AlignedBlock scratch;
    // Rows zimg reads when the frame's memory cannot be given to it as it is.
    std::array<exact::AlignedBlock, 4> inputRows;
    std::ptrdiff_t inputStride = 0;
    unsigned inputMask = 0;
    std::array<exact::AlignedBlock, 3> outputRows;
    std::ptrdiff_t outputStride = 0;
    unsigned outputMask = 0;
    int pixelBytes = 4;            // in the target: 4 (BGRx) or 8 (RGBX64)
    exact::AlignedBlock packedRow; // one stored row of pixels, for placing it turned or repeated
    // HDR: zimg gives linear light (1.0 = 100 cd/m2) in BT.709 primaries; the tone map and
    // the display's gamma are ours, into these rows of red, green and blue levels.
    bool toneMapping = false;
    float hablePeak = 1;
    // The film's primaries to BT.709's, in linear light after zimg: as ffmpeg's zscale=p=bt709
    // after its linear step, so HLG's system gamma works on the film's own colours.
    std::array<float, 9> toBt709{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<float, 255> levelStarts{};         // the light where each level from 1 on begins
    std::array<exact::AlignedBlock, 3> levelRows; // 8 or 16 bits a level, as the target's

    bool build(const GstVideoInfo& info, const exact::PlanKey& wanted);

private:
    void describeFrame(const GstVideoInfo& info);
    void fitTarget();
    bool buildGraphs(const GstVideoInfo& info, unsigned& inputLines, unsigned& outputLines);
    bool allocateRows(unsigned inputLines, unsigned outputLines);
};

} // namespace media

namespace media::exact {

using Plan = ExactConverter::Plan;

// Where the pixel (x, y) of the picture as stored goes in the target: base + x * dx + y * dy
// bytes.
struct Placement {
    std::ptrdiff_t base = 0;
    std::ptrdiff_t dx = 4;
    std::ptrdiff_t dy = 0;
};

// For a stored picture of `width` x `height` in a target of `stride` bytes a row and
// `pixelBytes` a pixel.
Placement placementFor(GstVideoOrientationMethod orientation, int width, int height,
                       std::ptrdiff_t stride, std::ptrdiff_t pixelBytes);

// What one pass of a conversion works on; handed to zimg's callbacks.
struct Pass {
    const Plan* plan;
    const GstVideoFrame* frame;
    const PictureMemory* target;
    Placement placement;
    int parity;     // 0: the whole frame or its top field, 1: its bottom field
    int rowStep;    // 1, or 2 for a field
    int storedRow0; // the stored row of output row 0, before repeating
    int width;      // the frame's
};

// zimg's callbacks, their user data a Pass (ExactRows.cpp): fills zimg's input rows
// [i, i + chroma rows) between left and right from the frame; places zimg's output row i in
// the target.
int unpackRows(void* user, unsigned i, unsigned left, unsigned right);
int packRows(void* user, unsigned i, unsigned left, unsigned right);

// HDR (ExactToneMap.cpp): sets up the plan's tone map for a film of these colours; turns
// `count` pixels of linear light into levels of 8 bits, or of 16.
void prepareToneMap(Plan& plan, const GstVideoInfo& info, double signalPeak);
void toneMapRow(const Plan& plan, const float* red, const float* green, const float* blue,
                int count, std::uint8_t* out[3]);
void toneMapRow(const Plan& plan, const float* red, const float* green, const float* blue,
                int count, std::uint16_t* out[3]);

} // namespace media::exact
