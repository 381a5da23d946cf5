// Snapshot encoding cost on a full-HD frame: encodeJpeg against libjpeg-turbo used directly
// with the same settings, once taking BGRx as it is and once through an RGB row copy.
// The reference writes into an output buffer sized up front for the worst case, as
// libjpeg-turbo's own benchmark (tjbench) does, so neither side pays for growing one.
// Runs the three in turn, round after round, so that load from elsewhere on the machine
// hits them alike, and reports the median of each. The snapshot as the program takes it, on
// a film's own frame, is measured by bench_player.

#include "JpegEncoder.h"

#include <QImage>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio> // jpeglib.h uses FILE without including it
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace {

constexpr int frameWidth = 1920;
constexpr int frameHeight = 1080;
constexpr int quality = 90;
constexpr int warmUpRounds = 5;
const int rounds = qEnvironmentVariableIsSet("BENCH_SMOKE") ? 3 : 60;

// Smooth gradients like a film's sky and skin, with grain on top.
QImage filmLikeFrame() {
    QImage frame(frameWidth, frameHeight, QImage::Format_RGB32);
    QRandomGenerator grain(20240601);
    for (int y = 0; y < frameHeight; ++y) {
        auto* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
        for (int x = 0; x < frameWidth; ++x) {
            const int n = grain.bounded(-12, 13);
            const int r = 40 + 180 * x / frameWidth + n;
            const int g = 30 + 150 * y / frameHeight + n;
            const int b = 90 + 100 * ((x / 240 + y / 135) % 2) + n;
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    return frame;
}

struct MemFree {
    void operator()(unsigned char* p) const { std::free(p); }
};
using MemBuffer = std::unique_ptr<unsigned char, MemFree>;

// libjpeg as a program would use it without our wrapper: jpeg_mem_dest into a buffer of
// the worst-case size (TurboJPEG's tjBufSize for 4:2:0: three bytes a pixel of the frame
// padded to 16x16 blocks, plus 2 kB), and the default error handler (which ends the process; fine
// for a benchmark). Returns the buffer, so no copy is charged to it.
std::pair<MemBuffer, qsizetype> encodeDirect(const QImage& frame, bool bgrx) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    const unsigned long blocks =
        static_cast<unsigned long>((frame.width() + 15) / 16) * ((frame.height() + 15) / 16);
    unsigned long outSize = blocks * 16 * 16 * 3 + 2048;
    auto* out = static_cast<unsigned char*>(std::malloc(outSize));
    jpeg_mem_dest(&cinfo, &out, &outSize);

    cinfo.image_width = static_cast<JDIMENSION>(frame.width());
    cinfo.image_height = static_cast<JDIMENSION>(frame.height());
    cinfo.in_color_space = bgrx ? JCS_EXT_BGRX : JCS_RGB;
    cinfo.input_components = bgrx ? 4 : 3;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (bgrx) {
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row =
                const_cast<JSAMPLE*>(frame.constScanLine(static_cast<int>(cinfo.next_scanline)));
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
    } else {
        std::vector<JSAMPLE> rgb(static_cast<size_t>(frame.width()) * 3);
        JSAMPROW row = rgb.data();
        while (cinfo.next_scanline < cinfo.image_height) {
            const auto* pixel = reinterpret_cast<const QRgb*>(
                frame.constScanLine(static_cast<int>(cinfo.next_scanline)));
            for (int x = 0; x < frame.width(); ++x) {
                rgb[3 * x] = static_cast<JSAMPLE>(qRed(pixel[x]));
                rgb[3 * x + 1] = static_cast<JSAMPLE>(qGreen(pixel[x]));
                rgb[3 * x + 2] = static_cast<JSAMPLE>(qBlue(pixel[x]));
            }
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return {MemBuffer(out), static_cast<qsizetype>(outSize)};
}

QByteArray bytesOf(const std::pair<MemBuffer, qsizetype>& encoded) {
    return QByteArray(reinterpret_cast<const char*>(encoded.first.get()), encoded.second);
}

struct Contender {
    const char* name;
    std::function<qsizetype(const QImage&)> encode; // gives the size of the file
    std::vector<double> milliseconds;
    qsizetype bytes = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

} // namespace

int main() {
    const QImage frame = filmLikeFrame();
    std::vector<Contender> contenders = {
        {"encodeJpeg", [](const QImage& f) { return media::encodeJpeg(f, quality).size(); }, {}},
        {"libjpeg-turbo, BGRx", [](const QImage& f) { return encodeDirect(f, true).second; }, {}},
        {"libjpeg, RGB row copy",
         [](const QImage& f) { return encodeDirect(f, false).second; },
         {}},
    };

    for (int round = 0; round < warmUpRounds + rounds; ++round) {
        // Each round starts with the next contender, so none always runs after the same one.
        for (size_t turn = 0; turn < contenders.size(); ++turn) {
            Contender& contender = contenders[(size_t(round) + turn) % contenders.size()];
            const auto start = std::chrono::steady_clock::now();
            const qsizetype bytes = contender.encode(frame);
            const std::chrono::duration<double, std::milli> spent =
                std::chrono::steady_clock::now() - start;
            contender.bytes = bytes;
            if (round >= warmUpRounds) {
                contender.milliseconds.push_back(spent.count());
            }
        }
    }

    std::printf("Encoding a grainy %dx%d BGRx frame in memory, quality %d, median of %d rounds\n\n"
                "| encoder | ms per frame | bytes | ratio to libjpeg-turbo BGRx |\n"
                "|---|---|---|---|\n",
                frameWidth, frameHeight, quality, rounds);
    const double reference = median(contenders[1].milliseconds);
    for (const Contender& contender : contenders) {
        std::printf("| %s | %.2f | %lld | %.2f |\n", contender.name, median(contender.milliseconds),
                    static_cast<long long>(contender.bytes),
                    median(contender.milliseconds) / reference);
    }
    const bool sameBytes = media::encodeJpeg(frame, quality) == bytesOf(encodeDirect(frame, true));
    std::printf("\nSame bytes as libjpeg-turbo BGRx: %s\n", sameBytes ? "yes" : "NO");
    return sameBytes ? 0 : 1;
}
