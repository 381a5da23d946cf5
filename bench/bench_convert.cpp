// Conversion benchmark: the first frame of each film, as its decoder gives it, converted over
// and over to the BGRx picture the window shows: by the engine's exact conversion as it runs
// (its own fused kernel for the common 8-bit layouts, zimg for the rest), by GStreamer's
// converter set up as videoconvert sets it up (the bare pipeline's), by libswscale with its
// accurate flags (ffmpeg's accurate conversion), and by the engine's conversion through zimg
// alone, rounds interleaved.
// Prints the CPU time per frame: median (min-max) over the rounds, and the ratios to ours.
// Usage: bench_convert film... [rounds]

#include "ExactConverter.h"
#include "GstHandle.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

namespace gst = media::gst;

// Counts the CPU time of the calling thread alone, so waiting costs nothing, and work done on
// another thread would not show in the figures. 2 s and 500,000 ns read as 2000.5.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The film's first frame as its decoder gives it.
gst::SamplePtr firstFrame(const QString& path) {
    // The quotes keep a path with spaces in one piece. The caps on the sink let only raw video
    // through, so a film's sound is not what arrives here.
    const QString description =
        QStringLiteral("filesrc location=\"%1\" ! decodebin ! appsink name=sink caps=video/x-raw")
            .arg(path);
    const gst::Element pipeline =
        gst::Element::adopt(gst_parse_launch(description.toUtf8().constData(), nullptr));
    if (!pipeline) {
        return nullptr;
    }
    const gst::Element sink =
        gst::Element::adopt(gst_bin_get_by_name(pipeline.as<GstBin>(), "sink"));
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    // Paused is enough: the sink then holds the first frame without playing on. The state change
    // may still be under way, so this waits up to 60 s and gives null if no frame comes. The
    // sample keeps its own reference and outlives the stopped pipeline.
    gst::SamplePtr sample(gst_app_sink_try_pull_preroll(sink.as<GstAppSink>(), 60 * GST_SECOND));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return sample;
}

// A BGRx picture whose rows start on 64-byte boundaries, as the frame store's.
QImage alignedPicture(int width, int height) {
    constexpr qsizetype kAlignment = 64;
    // Rounds the row up to the next multiple of 64 bytes: 854 pixels need 3416 bytes and get 3456,
    // while 1920 pixels need 7680, already a multiple, and stay there. It also makes the block's
    // size a multiple of the alignment, which aligned_alloc asks for.
    const qsizetype stride = (qsizetype(width) * 4 + kAlignment - 1) / kAlignment * kAlignment;
    void* pixels = std::aligned_alloc(kAlignment, static_cast<size_t>(stride * height));
    // QImage does not own memory handed to it. The clean-up function frees the block when the last
    // image sharing it goes.
    return QImage(
        static_cast<uchar*>(pixels), width, height, stride, QImage::Format_RGB32,
        [](void* block) { std::free(block); }, pixels);
}

using Conversion = std::function<bool(const GstVideoFrame&, QImage&)>;

// The converter is shared because a std::function must be copyable: copies of the closure use the
// same one, from the unmeasured pass through all the rounds.
Conversion ours(media::ExactConverter::Route route) {
    auto converter = std::make_shared<media::ExactConverter>(route);
    return [converter](const GstVideoFrame& frame, QImage& picture) {
        return converter->convert(
            frame, {}, {picture.bits(), picture.width(), picture.height(), picture.bytesPerLine()});
    };
}

// As videoconvert sets it up: its defaults, one thread.
Conversion gstreamer(const GstVideoInfo& input) {
    GstVideoInfo output;
    // Setting the format resets the whole description, so the frame rate and pixel shape are
    // copied after it. The converter refuses two descriptions whose frame rates differ.
    gst_video_info_set_format(&output, GST_VIDEO_FORMAT_BGRx, GST_VIDEO_INFO_WIDTH(&input),
                              GST_VIDEO_INFO_HEIGHT(&input));
    output.fps_n = input.fps_n;
    output.fps_d = input.fps_d;
    output.par_n = input.par_n;
    output.par_d = input.par_d;
    GstVideoInfo in = input;
    std::shared_ptr<GstVideoConverter> converter(
        gst_video_converter_new(&in, &output, nullptr),
        [](GstVideoConverter* c) { gst_video_converter_free(c); });
    return [converter, output](const GstVideoFrame& frame, QImage& picture) {
        GstVideoInfo info = output;
        // The description assumes tightly packed rows; the picture's may be longer. Without the
        // real stride, an 854 pixel wide picture would have its rows written 3416 bytes apart
        // instead of 3456 and come out slanted.
        GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) = static_cast<gint>(picture.bytesPerLine());
        GST_VIDEO_INFO_SIZE(&info) = static_cast<gsize>(picture.sizeInBytes());
        const auto bytes = static_cast<gsize>(picture.sizeInBytes());
        // Wraps the picture's own memory, with no copy and no release function, so the converter
        // writes straight into it and the picture must outlive the buffer. This wrapping is
        // repeated for each frame and is part of the measured time.
        const gst::BufferPtr buffer(gst_buffer_new_wrapped_full(
            static_cast<GstMemoryFlags>(0), picture.bits(), bytes, 0, bytes, nullptr, nullptr));
        gst::WritableFrame target(info, buffer.get());
        if (!converter || !target.isMapped()) {
            return false;
        }
        gst_video_converter_frame(converter.get(), &frame, &target.frame());
        return true;
    };
}

// A layout not listed gives AV_PIX_FMT_NONE, for which libswscale() returns an empty conversion
// and the table shows "-".
AVPixelFormat libavFormat(GstVideoFormat format) {
    switch (format) {
    case GST_VIDEO_FORMAT_I420:
        return AV_PIX_FMT_YUV420P;
    case GST_VIDEO_FORMAT_Y42B:
        return AV_PIX_FMT_YUV422P;
    case GST_VIDEO_FORMAT_Y444:
        return AV_PIX_FMT_YUV444P;
    case GST_VIDEO_FORMAT_I420_10LE:
        return AV_PIX_FMT_YUV420P10LE;
    case GST_VIDEO_FORMAT_NV12:
        return AV_PIX_FMT_NV12;
    default:
        return AV_PIX_FMT_NONE;
    }
}

// ffmpeg's accurate conversion: bilinear, accurate rounding, full chroma in and out, bit
// exact; the film's matrix, range and chroma place.
Conversion libswscale(const GstVideoInfo& input) {
    const int width = GST_VIDEO_INFO_WIDTH(&input);
    const int height = GST_VIDEO_INFO_HEIGHT(&input);
    std::shared_ptr<SwsContext> context(sws_alloc_context(),
                                        [](SwsContext* c) { sws_freeContext(c); });
    const AVPixelFormat format = libavFormat(GST_VIDEO_INFO_FORMAT(&input));
    if (!context || format == AV_PIX_FMT_NONE) {
        return {};
    }
    // The options describe the conversion to be built, so they must all be set before
    // sws_init_context reads them.
    SwsContext* c = context.get();
    av_opt_set_int(c, "srcw", width, 0);
    av_opt_set_int(c, "srch", height, 0);
    av_opt_set_int(c, "dstw", width, 0);
    av_opt_set_int(c, "dsth", height, 0);
    av_opt_set_int(c, "src_format", format, 0);
    av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(c, "sws_flags",
                   SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP |
                       SWS_BITEXACT,
                   0);
    const GstVideoFormatInfo* info = input.finfo;
    // Positions are in 1/256 of a luma pixel: 0 is on the left pixel, 128 midway between two. An
    // unknown site counts as left. They are set only in a direction where chroma is subsampled:
    // both for 4:2:0, the horizontal one for 4:2:2, neither for 4:4:4.
    const bool left = input.chroma_site == GST_VIDEO_CHROMA_SITE_UNKNOWN ||
                      (input.chroma_site & GST_VIDEO_CHROMA_SITE_H_COSITED) != 0;
    if (GST_VIDEO_FORMAT_INFO_W_SUB(info, 1) != 0) {
        av_opt_set_int(c, "src_h_chr_pos", left ? 0 : 128, 0);
    }
    if (GST_VIDEO_FORMAT_INFO_H_SUB(info, 1) != 0) {
        av_opt_set_int(c, "src_v_chr_pos", 128, 0);
    }
    if (sws_init_context(c, nullptr, nullptr) < 0) {
        return {};
    }
    // Any matrix but BT.709 and BT.2020, an unknown one included, is taken as BT.601.
    const GstVideoColorMatrix matrix = input.colorimetry.matrix;
    const int* coefficients =
        sws_getCoefficients(matrix == GST_VIDEO_COLOR_MATRIX_BT709    ? SWS_CS_ITU709
                            : matrix == GST_VIDEO_COLOR_MATRIX_BT2020 ? SWS_CS_BT2020
                                                                      : SWS_CS_ITU601);
    // The output is full range; brightness 0 with contrast and saturation at 1 << 16, which is 1.0
    // in 16.16 fixed point, leaves the picture unadjusted.
    sws_setColorspaceDetails(c, coefficients,
                             input.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255 ? 1 : 0,
                             coefficients, 1, 0, 1 << 16, 1 << 16);
    return [context, height](const GstVideoFrame& frame, QImage& picture) {
        const uint8_t* planes[4] = {};
        int strides[4] = {};
        // Fills as many planes as the layout has, two for NV12 and three for I420; the others stay
        // null with stride 0.
        for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
            planes[plane] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
            strides[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        }
        uint8_t* const target[4] = {picture.bits(), nullptr, nullptr, nullptr};
        const int targetStrides[4] = {static_cast<int>(picture.bytesPerLine()), 0, 0, 0};
        // The whole frame goes in as one slice, and the call returns the rows written, so anything
        // but the full height is a failure.
        return sws_scale(context.get(), planes, strides, 0, height, target, targetStrides) ==
               height;
    };
}

// An empty convert means the contender is out for this film. msPerFrame gets one entry per round,
// the mean over that round's frames.
struct Contender {
    const char* name;
    Conversion convert;
    std::vector<double> msPerFrame;
};

// Takes a copy, as sorting would reorder the caller's rounds. Of 15 values it gives the eighth; of
// an even number, the upper of the middle two.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QString figure(const std::vector<double>& values) {
    if (values.empty()) {
        return QStringLiteral("-");
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return QStringLiteral("%1 (%2-%3)")
        .arg(median(values), 0, 'f', 2)
        .arg(*low, 0, 'f', 2)
        .arg(*high, 0, 'f', 2);
}

} // namespace

int main(int argc, char** argv) {
    // GStreamer takes its own options out of argv first, so they are not mistaken for films below.
    gst_init(&argc, &argv);
    QCoreApplication app(argc, argv);
    QStringList films = QCoreApplication::arguments().mid(1);
    int rounds = qEnvironmentVariableIsSet("BENCH_SMOKE") ? 3 : 15;
    // The last argument is the number of rounds only if it has no suffix and is a positive
    // integer: "25" is a count, "25.mkv" a film. A count given this way overrides the smoke run's
    // 3.
    if (!films.isEmpty() && QFileInfo(films.last()).suffix().isEmpty() &&
        films.last().toInt() > 0) {
        rounds = films.takeLast().toInt();
    }
    if (films.isEmpty()) {
        std::fprintf(stderr, "usage: bench_convert film... [rounds]\n");
        return 2;
    }
    constexpr int kFramesPerRound = 5;
    std::printf("CPU ms per frame converted to BGRx, median (min-max) of %d rounds of %d "
                "frames\n\n",
                rounds, kFramesPerRound);
    std::printf("| frame | ours (exact) | GStreamer, as videoconvert | libswscale accurate "
                "| videoconvert / ours | libswscale / ours | ours through zimg alone |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    bool failed = false;
    for (const QString& film : films) {
        // Holds the decoded frame mapped for the whole turn of the loop: frame below refers into
        // it, and every contender reads it. A film that fails is skipped, and the exit status
        // tells of it at the end.
        const gst::MappedFrame mapped(firstFrame(film));
        if (!mapped.isMapped()) {
            std::fprintf(stderr, "cannot decode %s\n", qPrintable(film));
            failed = true;
            continue;
        }
        const GstVideoFrame& frame = mapped.frame();
        using Route = media::ExactConverter::Route;
        // The order matters: the ratios and the printed columns pick contenders by index, and
        // index 0 is the reference.
        std::vector<Contender> contenders{{"ours", ours(Route::Fastest), {}},
                                          {"videoconvert", gstreamer(frame.info), {}},
                                          {"libswscale", libswscale(frame.info), {}},
                                          {"zimg", ours(Route::Zimg), {}}};
        QImage picture =
            alignedPicture(GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));
        for (Contender& contender : contenders) { // set-up and first touch, unmeasured
            if (contender.convert && !contender.convert(frame, picture)) {
                std::fprintf(stderr, "%s cannot convert %s\n", contender.name, qPrintable(film));
                // Takes the contender out of the rounds, leaving "-" in its column. Only a failure
                // of the engine's own fastest route makes the program's exit status 1.
                contender.convert = {};
                failed = failed || std::string_view(contender.name) == "ours";
            }
        }
        // Each contender runs once in every round, so a slow change in the machine's speed falls
        // on all of them alike instead of on whichever ran last.
        for (int round = 0; round < rounds; ++round) {
            for (Contender& contender : contenders) {
                if (!contender.convert) {
                    continue;
                }
                const double start = threadCpuMs();
                for (int i = 0; i < kFramesPerRound; ++i) {
                    contender.convert(frame, picture);
                }
                contender.msPerFrame.push_back((threadCpuMs() - start) / kFramesPerRound);
            }
        }
        const double reference = median(contenders[0].msPerFrame);
        const auto ratio = [reference](const Contender& contender) {
            // Above 1 means slower than ours: 3.0 ms against 2.0 ms gives 1.50. With no reference,
            // median() gives 0 and the division is avoided.
            return contender.msPerFrame.empty() || reference <= 0
                       ? QStringLiteral("-")
                       : QString::number(median(contender.msPerFrame) / reference, 'f', 2);
        };
        std::printf("| %dx%d %s (%s) | %s | %s | %s | %s | %s | %s |\n",
                    GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                    gst_video_format_to_string(GST_VIDEO_FRAME_FORMAT(&frame)),
                    qPrintable(QFileInfo(film).fileName()),
                    qPrintable(figure(contenders[0].msPerFrame)),
                    qPrintable(figure(contenders[1].msPerFrame)),
                    qPrintable(figure(contenders[2].msPerFrame)), qPrintable(ratio(contenders[1])),
                    qPrintable(ratio(contenders[2])), qPrintable(figure(contenders[3].msPerFrame)));
        // Lets each film's row appear as soon as it is measured, even when the output goes to a
        // file or a pipe.
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}
