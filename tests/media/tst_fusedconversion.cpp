// The exact converter's own kernel for the common 8-bit layouts against zimg's graph, which it
// stands in for: the same picture within one level anywhere and a hundredth of a level on
// average, on generated frames with every sample value, siting, matrix, range and awkward size,
// and on the exact-pixels films as their decoders give them.
#include "ExactConverter.h"
#include "ExactFused.h"
#include "ExactPictures.h"
#include "Films.h"
#include "FirstFrame.h"
#include "GstHandle.h"

#include <gst/app/gstappsink.h>

#include <QRandomGenerator>
#include <QTest>

#include <vector>

using fixtures::Film;
using media::ExactConverter;
using Route = media::ExactConverter::Route;

Q_DECLARE_METATYPE(GstVideoFormat)
Q_DECLARE_METATYPE(GstVideoChromaSite)
Q_DECLARE_METATYPE(fixtures::Film)

namespace {

namespace gst = media::gst;

constexpr quint32 kUntouched = 0x5a5a5a5a;
// Words after each row: as many as a vector of pixels written whole past a row's end would
// reach, so such a write shows in them rather than in memory not ours.
constexpr int kPaddingWords = 8;

// BGRx memory with padding after each row, all of it a known pattern.
struct Canvas {
    Canvas(int w, int h)
        : width(w), height(h),
          words(static_cast<std::size_t>((w + kPaddingWords) * h), kUntouched) {}
    media::PictureMemory target() {
        return {reinterpret_cast<uchar*>(words.data()), width, height, stride() * 4, 8};
    }
    int stride() const { return width + kPaddingWords; }
    quint32 pixel(int x, int y) const { return words[static_cast<std::size_t>(y * stride() + x)]; }
    bool paddingUntouched() const {
        for (int y = 0; y < height; ++y) {
            for (int x = width; x < stride(); ++x) {
                if (pixel(x, y) != kUntouched) {
                    return false;
                }
            }
        }
        return true;
    }
    int width;
    int height;
    std::vector<quint32> words;
};

// How far one picture is from another: the largest difference of a component, and the mean
// of all of them, in levels.
struct Difference {
    int largest = 0;
    double mean = 0;
    QString text;
};

Difference compare(const Canvas& picture, const Canvas& reference) {
    Difference difference;
    qint64 sum = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const quint32 a = picture.pixel(x, y);
            const quint32 b = reference.pixel(x, y);
            for (int shift : {0, 8, 16}) {
                const int d = std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff));
                sum += d;
                if (d > difference.largest) {
                    difference.largest = d;
                    difference.text = QStringLiteral("%1 levels at (%2, %3): %4 for %5")
                                          .arg(d)
                                          .arg(x)
                                          .arg(y)
                                          .arg(a, 8, 16)
                                          .arg(b, 8, 16);
                }
            }
        }
    }
    difference.mean = double(sum) / (3.0 * picture.width * picture.height);
    difference.text += QStringLiteral("; mean %1").arg(difference.mean);
    return difference;
}

// The frame through zimg, and through the fused kernel, which must take it; false (the test
// skipped) on a processor without the kernel's instructions.
bool bothWays(const GstVideoFrame& frame, Canvas& zimg, Canvas& fused) {
    ExactConverter throughZimg(Route::Zimg);
    ExactConverter throughFused(Route::Fused);
    if (!throughZimg.convert(frame, {}, zimg.target())) {
        return false;
    }
    return throughFused.convert(frame, {}, fused.target());
}

// A frame of `format` whose every sample is drawn at random from all 256 values: luma and
// chroma at their extremes together make colours beyond the range that must clip. Each plane's
// rows are padded by an odd number of bytes, so no row but the first starts aligned.
struct RandomFrame {
    RandomFrame(GstVideoFormat format, int width, int height, quint32 seed) {
        gst_video_info_set_format(&info, format, width, height);
        gsize offset = 0;
        for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(&info); ++p) {
            gint components[GST_VIDEO_MAX_COMPONENTS];
            gst_video_format_info_component(info.finfo, p, components);
            info.stride[p] += static_cast<gint>(3 + 8 * p);
            info.offset[p] = offset;
            offset += static_cast<gsize>(info.stride[p]) *
                      static_cast<gsize>(GST_VIDEO_INFO_COMP_HEIGHT(&info, components[0]));
        }
        info.size = offset;
        buffer.reset(gst_buffer_new_allocate(nullptr, info.size, nullptr));
        gst::WritableFrame frame(info, buffer.get());
        QRandomGenerator random(seed);
        for (int c = 0; c < 3 && frame.isMapped(); ++c) {
            auto* data = static_cast<uchar*>(GST_VIDEO_FRAME_COMP_DATA(&frame.frame(), c));
            for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame.frame(), c); ++y) {
                for (int x = 0; x < GST_VIDEO_FRAME_COMP_WIDTH(&frame.frame(), c); ++x) {
                    data[y * GST_VIDEO_FRAME_COMP_STRIDE(&frame.frame(), c) +
                         x * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame.frame(), c)] =
                        static_cast<uchar>(random.bounded(256));
                }
            }
        }
    }
    GstVideoInfo info;
    gst::BufferPtr buffer;
};

using fixtures::firstFrame;

} // namespace

class tst_FusedConversion : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        if (!media::exact::fused::available()) {
            QSKIP("this processor has no AVX2 and FMA: zimg converts every frame");
        }
    }
    void everySampleValueAsZimg_data();
    void everySampleValueAsZimg();
    void filmsAsZimg_data();
    void filmsAsZimg();
};

void tst_FusedConversion::everySampleValueAsZimg_data() {
    QTest::addColumn<GstVideoFormat>("format");
    QTest::addColumn<GstVideoChromaSite>("siting");
    QTest::addColumn<QSize>("size");
    struct Layout {
        const char* name;
        GstVideoFormat format;
    };
    const Layout layouts[] = {{"I420", GST_VIDEO_FORMAT_I420},
                              {"YV12", GST_VIDEO_FORMAT_YV12},
                              {"NV12", GST_VIDEO_FORMAT_NV12},
                              {"NV21", GST_VIDEO_FORMAT_NV21},
                              {"Y42B", GST_VIDEO_FORMAT_Y42B}};
    struct Siting {
        const char* name;
        GstVideoChromaSite site;
    };
    const Siting sitings[] = {{"left", GST_VIDEO_CHROMA_SITE_MPEG2},
                              {"centred", GST_VIDEO_CHROMA_SITE_JPEG},
                              {"top left", GST_VIDEO_CHROMA_SITE_COSITED},
                              {"top", GST_VIDEO_CHROMA_SITE_V_COSITED},
                              {"unstated", GST_VIDEO_CHROMA_SITE_UNKNOWN}};
    // Odd sizes end in half-used chroma samples and in rows shorter than a vector.
    const QSize sizes[] = {{64, 36}, {37, 23}, {3, 5}, {1, 1}};
    for (const Layout& layout : layouts) {
        for (const Siting& siting : sitings) {
            for (const QSize& size : sizes) {
                QTest::addRow("%s, %s, %dx%d", layout.name, siting.name, size.width(),
                              size.height())
                    << layout.format << siting.site << size;
            }
        }
    }
}

// In every matrix and both ranges.
void tst_FusedConversion::everySampleValueAsZimg() {
    QFETCH(GstVideoFormat, format);
    QFETCH(GstVideoChromaSite, siting);
    QFETCH(QSize, size);
    const GstVideoColorMatrix matrices[] = {
        GST_VIDEO_COLOR_MATRIX_BT601,     GST_VIDEO_COLOR_MATRIX_BT709,
        GST_VIDEO_COLOR_MATRIX_BT2020,    GST_VIDEO_COLOR_MATRIX_FCC,
        GST_VIDEO_COLOR_MATRIX_SMPTE240M, GST_VIDEO_COLOR_MATRIX_UNKNOWN};
    quint32 seed = 1;
    for (const GstVideoColorMatrix matrix : matrices) {
        for (const GstVideoColorRange range :
             {GST_VIDEO_COLOR_RANGE_16_235, GST_VIDEO_COLOR_RANGE_0_255}) {
            RandomFrame random(format, size.width(), size.height(), seed++);
            random.info.colorimetry.matrix = matrix;
            random.info.colorimetry.range = range;
            random.info.chroma_site = siting;
            gst::WritableFrame frame(random.info, random.buffer.get());
            QVERIFY(frame.isMapped());
            Canvas zimg(size.width(), size.height());
            Canvas fused(size.width(), size.height());
            QVERIFY(bothWays(frame.frame(), zimg, fused));
            QVERIFY(fused.paddingUntouched());
            const Difference difference = compare(fused, zimg);
            const QString where =
                QStringLiteral("matrix %1, range %2: ").arg(int(matrix)).arg(int(range)) +
                difference.text;
            QVERIFY2(difference.largest <= 1, qPrintable(where));
            QVERIFY2(difference.mean < 0.01, qPrintable(where));
        }
    }
}

void tst_FusedConversion::filmsAsZimg_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QByteArray>("conversion"); // a pipeline tail giving the frame
    QTest::addColumn<bool>("fused");            // whether the kernel takes it
    const QByteArray asDecoded("video/x-raw");
    QTest::addRow("4:2:0 BT.709 HD") << Film::ChartH264Hd709 << asDecoded << true;
    QTest::addRow("4:2:0 BT.601, chroma centred")
        << Film::ChartH264Sd601Centre << asDecoded << true;
    QTest::addRow("4:2:0 BT.601, chroma left") << Film::ChartH264Sd601Left << asDecoded << true;
    QTest::addRow("4:2:0 BT.601 full range") << Film::ChartH264Full601 << asDecoded << true;
    QTest::addRow("4:2:0 BT.709 full range") << Film::ChartH264Full709 << asDecoded << true;
    QTest::addRow("4:2:2") << Film::ChartH264Yuv422 << asDecoded << true;
    QTest::addRow("4:2:0 at 321x241") << Film::ChartOddVp8 << asDecoded << true;
    QTest::addRow("4:2:2 full range at 175x143") << Film::ChartOddMjpeg << asDecoded << true;
    for (const char* layout : {"NV12", "NV21", "YV12"}) {
        QTest::addRow("4:2:0 as %s", layout)
            << Film::ChartH264Sd601Left << QByteArray("videoconvert ! video/x-raw,format=") + layout
            << true;
    }
    // Each field's chroma apart: zimg's, whichever way.
    QTest::addRow("4:2:0 interlaced") << Film::ChartInterlaced << asDecoded << false;
}

// The same picture as zimg's; and as near the frame converted exactly, in double, as zimg's.
void tst_FusedConversion::filmsAsZimg() {
    QFETCH(Film, film);
    QFETCH(QByteArray, conversion);
    QFETCH(bool, fused);
    const gst::MappedFrame mapped(firstFrame(film, conversion.constData()));
    QVERIFY(mapped.isMapped());
    const GstVideoFrame& frame = mapped.frame();
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    Canvas zimg(width, height);
    Canvas ours(width, height);
    if (!fused) {
        QVERIFY(!ExactConverter(Route::Fused).convert(frame, {}, ours.target()));
        QVERIFY(ExactConverter(Route::Zimg).convert(frame, {}, zimg.target()));
        QVERIFY(ExactConverter().convert(frame, {}, ours.target()));
        QVERIFY(ours.words == zimg.words);
        return;
    }
    QVERIFY(bothWays(frame, zimg, ours));
    const Difference difference = compare(ours, zimg);
    QVERIFY2(difference.largest <= 1, qPrintable(difference.text));
    QVERIFY2(difference.mean < 0.01, qPrintable(difference.text));

    const fixtures::ExactFrame exact = fixtures::exactFrame(fixtures::filmPath(film), 0);
    QVERIFY2(!exact.picture.isNull(), qPrintable(exact.problem));
    const auto picture = [](const Canvas& canvas) {
        return QImage(reinterpret_cast<const uchar*>(canvas.words.data()), canvas.width,
                      canvas.height, canvas.stride() * 4, QImage::Format_RGB32)
            .copy();
    };
    const double zimgPsnr = fixtures::psnr(picture(zimg), exact.picture);
    const double ourPsnr = fixtures::psnr(picture(ours), exact.picture);
    QVERIFY2(ourPsnr >= zimgPsnr - 0.5,
             qPrintable(QStringLiteral("%1 dB against zimg's %2").arg(ourPsnr).arg(zimgPsnr)));
}

QTEST_GUILESS_MAIN(tst_FusedConversion)
#include "tst_fusedconversion.moc"
