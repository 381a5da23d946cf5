// The exact converter's contract with whoever owns the memory it writes: any size, any stride,
// any turn, nothing written outside the picture, and the same pixels whichever way the frame's
// memory is read.
#include "ExactConverter.h"
#include "ExactPictures.h"
#include "Films.h"
#include "FirstFrame.h"
#include "GstHandle.h"

#include <gst/app/gstappsink.h>

#include <QTest>
#include <QTransform>

#include <cstring>
#include <vector>

using fixtures::Film;
using media::ExactConverter;
using media::FrameLook;
using media::PictureMemory;

// Converts the first frame of one chart film into memory the tests own and compares the pixels
// with a reference. The first test checks the picture at its own size against a separately made
// exact frame, then uses that checked picture, turned and scaled by Qt, as the reference for the
// other targets. The second moves the same samples into another memory layout and expects an
// identical picture. Canvas is the target in both: it fills its memory with a pattern first, so a
// write into the row padding shows.
Q_DECLARE_METATYPE(GstVideoOrientationMethod)

namespace {

namespace gst = media::gst;

using fixtures::firstFrame;

// Where a component's samples start. GStreamer 1.22 places P010's V one byte into U's
// sample; it is the 16-bit word after it.
uchar* componentStart(GstVideoFrame& frame, int component) {
    if (GST_VIDEO_FRAME_FORMAT(&frame) == GST_VIDEO_FORMAT_P010_10LE &&
        component == GST_VIDEO_COMP_V) {
        // Plane 1 holds U and V in turn, two bytes each, so the first V starts two bytes in.
        return static_cast<uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)) + 2;
    }
    return static_cast<uchar*>(GST_VIDEO_FRAME_COMP_DATA(&frame, component));
}

constexpr quint32 kUntouched = 0x5a5a5a5a;

// Memory of `size` pixels of `bits` a component (BGRx or RGBX64) with `padding` bytes after
// each row, all of it a known pattern.
struct Canvas {
    // A pixel has four components, so it takes bits / 2 bytes: 4 at 8 bits, 8 at 16. A row of 100
    // pixels at 16 bits with 36 bytes of padding has a stride of 836 bytes, or 209 words. The
    // padding must be a multiple of 4, as the memory is counted in 32-bit words. Members are
    // initialised in the order of their declaration, so `stride` must stay declared before
    // `bytes`.
    Canvas(QSize pictureSize, int padding, int componentBits = 8)
        : size(pictureSize), bits(componentBits),
          stride(pictureSize.width() * (componentBits / 2) + padding),
          bytes(static_cast<std::size_t>(stride) * pictureSize.height() / 4, kUntouched) {}
    // The result points into `bytes`, so it is good only while this Canvas lives.
    PictureMemory target() {
        return {reinterpret_cast<uchar*>(bytes.data()), size.width(), size.height(), stride, bits};
    }
    QImage picture() const {
        // This QImage constructor only wraps the memory; copy() gives the caller a picture that
        // outlives the Canvas and later writes to it.
        return QImage(reinterpret_cast<const uchar*>(bytes.data()), size.width(), size.height(),
                      stride, bits == 16 ? QImage::Format_RGBX64 : QImage::Format_RGB32)
            .copy();
    }
    // Whether the bytes after each row are as they were.
    bool paddingUntouched() const {
        for (int y = 0; y < size.height(); ++y) {
            // A pixel is one word at 8 bits and two at 16, so the padding begins at word width *
            // (bits / 8). Without padding the loop has no turns and the answer is true.
            for (qsizetype word = size.width() * (bits / 8); word < stride / 4; ++word) {
                if (bytes[static_cast<std::size_t>(y * (stride / 4) + word)] != kUntouched) {
                    return false;
                }
            }
        }
        return true;
    }
    QSize size;
    int bits;
    qsizetype stride;
    std::vector<quint32> bytes;
};

// The largest difference of a component between two pictures, in 16-bit levels.
int largestDeepDifference(const QImage& picture, const QImage& reference) {
    // Both pictures are brought to 16 bits a component first, where one 8-bit level counts as 257.
    const QImage a = picture.convertToFormat(QImage::Format_RGBX64);
    const QImage b = reference.convertToFormat(QImage::Format_RGBX64);
    if (a.size() != b.size() || a.isNull()) {
        // Pictures that cannot be compared count as the largest possible difference, so that a
        // check against an upper bound fails.
        return 65535;
    }
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgba64*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgba64*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            largest = std::max({largest, std::abs(p[x].red() - q[x].red()),
                                std::abs(p[x].green() - q[x].green()),
                                std::abs(p[x].blue() - q[x].blue())});
        }
    }
    return largest;
}

// The reference for the converter's turns, made with Qt's own transforms. Any orientation not
// listed, identity among them, returns the picture as it is.
QImage turned(const QImage& picture, GstVideoOrientationMethod orientation) {
    switch (orientation) {
    case GST_VIDEO_ORIENTATION_90R:
        return picture.transformed(QTransform().rotate(90));
    case GST_VIDEO_ORIENTATION_90L:
        return picture.transformed(QTransform().rotate(270));
    case GST_VIDEO_ORIENTATION_180:
        return picture.transformed(QTransform().rotate(180));
    case GST_VIDEO_ORIENTATION_HORIZ:
        return picture.mirrored(true, false);
    case GST_VIDEO_ORIENTATION_VERT:
        return picture.mirrored(false, true);
    case GST_VIDEO_ORIENTATION_UL_LR:
        // A clockwise quarter turn takes (x, y) to (h - 1 - y, x), and mirroring that gives (y,
        // x): the picture flipped about the diagonal from upper left to lower right. The case
        // below does the same about the other diagonal.
        return picture.transformed(QTransform().rotate(90)).mirrored(true, false);
    case GST_VIDEO_ORIENTATION_UR_LL:
        return picture.transformed(QTransform().rotate(270)).mirrored(true, false);
    default:
        return picture;
    }
}

} // namespace

class tst_ExactConverter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { gst_init(nullptr, nullptr); }
    void targetsOfAnySizeTurnAndStride_data();
    void targetsOfAnySizeTurnAndStride();
    void framesReadThroughCopiedRows_data();
    void framesReadThroughCopiedRows();
};

void tst_ExactConverter::targetsOfAnySizeTurnAndStride_data() {
    QTest::addColumn<GstVideoOrientationMethod>("orientation");
    QTest::addColumn<int>("scale"); // in quarters
    // Bytes, in multiples of 4 as Canvas needs. At 16 bits a pixel takes 8 bytes, so paddings of
    // 4, 12 and 36 also give strides that are no whole number of pixels.
    QTest::addColumn<int>("padding");
    QTest::addColumn<int>("bits"); // a component, in the target
    QTest::addRow("as stored") << GST_VIDEO_ORIENTATION_IDENTITY << 4 << 0 << 8;
    QTest::addRow("wide rows") << GST_VIDEO_ORIENTATION_IDENTITY << 4 << 100 << 8;
    QTest::addRow("twice, wide rows") << GST_VIDEO_ORIENTATION_IDENTITY << 8 << 36 << 8;
    QTest::addRow("three times") << GST_VIDEO_ORIENTATION_IDENTITY << 12 << 0 << 8;
    QTest::addRow("one and a half") << GST_VIDEO_ORIENTATION_IDENTITY << 6 << 8 << 8;
    QTest::addRow("three quarters") << GST_VIDEO_ORIENTATION_IDENTITY << 3 << 8 << 8;
    QTest::addRow("quarter turn") << GST_VIDEO_ORIENTATION_90R << 4 << 12 << 8;
    QTest::addRow("quarter turn, twice") << GST_VIDEO_ORIENTATION_90R << 8 << 12 << 8;
    QTest::addRow("quarter turn back") << GST_VIDEO_ORIENTATION_90L << 4 << 4 << 8;
    QTest::addRow("half turn, twice") << GST_VIDEO_ORIENTATION_180 << 8 << 4 << 8;
    QTest::addRow("mirrored") << GST_VIDEO_ORIENTATION_HORIZ << 4 << 4 << 8;
    QTest::addRow("upside down") << GST_VIDEO_ORIENTATION_VERT << 4 << 4 << 8;
    QTest::addRow("diagonal") << GST_VIDEO_ORIENTATION_UL_LR << 4 << 4 << 8;
    QTest::addRow("other diagonal, one and a half") << GST_VIDEO_ORIENTATION_UR_LL << 6 << 4 << 8;
    QTest::addRow("16 bits, as stored") << GST_VIDEO_ORIENTATION_IDENTITY << 4 << 0 << 16;
    QTest::addRow("16 bits, twice, wide rows") << GST_VIDEO_ORIENTATION_IDENTITY << 8 << 36 << 16;
    QTest::addRow("16 bits, one and a half") << GST_VIDEO_ORIENTATION_IDENTITY << 6 << 8 << 16;
    QTest::addRow("16 bits, quarter turn, twice") << GST_VIDEO_ORIENTATION_90R << 8 << 12 << 16;
    QTest::addRow("16 bits, mirrored") << GST_VIDEO_ORIENTATION_HORIZ << 4 << 4 << 16;
    QTest::addRow("16 bits, other diagonal, one and a half")
        << GST_VIDEO_ORIENTATION_UR_LL << 6 << 4 << 16;
}

// A whole multiple repeats each pixel of the picture at its own size exactly; another size is
// filtered, near that picture scaled smoothly. Turned, the picture is the stored one turned.
// At 16 bits a component alike, the picture at its own size the exact frame rounded to 16 bits.
void tst_ExactConverter::targetsOfAnySizeTurnAndStride() {
    QFETCH(GstVideoOrientationMethod, orientation);
    QFETCH(int, scale);
    QFETCH(int, padding);
    QFETCH(int, bits);
    const gst::MappedFrame mapped(firstFrame(Film::ChartH264Sd601Left, "video/x-raw"));
    QVERIFY(mapped.isMapped());
    // A reference into `mapped`, which therefore has to stay in scope for both conversions below.
    const GstVideoFrame& frame = mapped.frame();
    const QSize stored(GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));

    ExactConverter converter;
    // First the plain case: own size, no turn, no padding. Later expectations are built from this
    // picture, so it must be proved right before it serves as a reference.
    Canvas plain(stored, 0, bits);
    QVERIFY(converter.convert(frame, {}, plain.target()));
    const fixtures::ExactFrame exact =
        fixtures::exactFrame(fixtures::filmPath(Film::ChartH264Sd601Left), 0);
    // By the usual formula with a peak of 255, 80 dB is a mean squared error of about 0.00065:
    // roughly one component in 1500 off by a single level.
    QCOMPARE(fixtures::psnr(plain.picture(), exact.picture) >= 80, true);
    if (bits == 16) {
        // Two levels of 65535 leave room for rounding only. A result computed at 8 bits and
        // widened could be off by up to 128.
        QCOMPARE(largestDeepDifference(plain.picture(), exact.deepPicture) <= 2, true);
    }

    const QImage upright = turned(plain.picture(), orientation);
    // The scale applies to the turned size, since the target is upright. QSize rounds the
    // division: at three quarters, a side of 90 gives 270 / 4 = 67.5 and so 68.
    const QSize size = upright.size() * scale / 4;
    Canvas canvas(size, padding, bits);
    FrameLook look;
    look.orientation = orientation;
    QCOMPARE(media::uprightSize(stored, orientation), upright.size());
    QVERIFY(converter.convert(frame, look, canvas.target()));
    QVERIFY(canvas.paddingUntouched());
    const QImage picture = canvas.picture();
    if (scale % 4 == 0) {
        // At a whole multiple Qt's fast scaling repeats pixels, so the pictures must be equal,
        // with no tolerance.
        QCOMPARE(picture, upright.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    } else {
        const QImage smooth = upright.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const double psnr = fixtures::psnr(picture, smooth);
        // The two filters need not agree pixel by pixel: 25 dB allows a root mean square error of
        // about 14 levels. The check of the mean below is the strict one, as it catches a small
        // shift of the whole picture that this bound would let through.
        QVERIFY2(psnr > 25, qPrintable(QString::number(psnr)));
        QVERIFY2(std::abs(fixtures::largestMeanDifference(picture, smooth)) < 1,
                 qPrintable(QString::number(fixtures::largestMeanDifference(picture, smooth))));
    }
}

void tst_ExactConverter::framesReadThroughCopiedRows_data() {
    QTest::addColumn<QByteArray>("planar"); // read in place
    QTest::addColumn<QByteArray>("layout"); // the same samples, read through copied rows
    QTest::addRow("semi-planar (NV12)") << QByteArray("I420") << QByteArray("NV12");
    QTest::addRow("chroma swapped (NV21)") << QByteArray("I420") << QByteArray("NV21");
    QTest::addRow("10-bit semi-planar, high bits (P010)")
        << QByteArray("I420_10LE") << QByteArray("P010_10LE");
    // Y42B has the same 4:2:2 chroma as the packed layouts, so samples can be moved across one by
    // one without resampling.
    QTest::addRow("packed 4:2:2 (YUY2)") << QByteArray("Y42B") << QByteArray("YUY2");
    QTest::addRow("packed 4:2:2 (UYVY)") << QByteArray("Y42B") << QByteArray("UYVY");
}

// The same samples in another layout, read through rows copied for zimg: the same picture.
void tst_ExactConverter::framesReadThroughCopiedRows() {
    QFETCH(QByteArray, planar);
    QFETCH(QByteArray, layout);
    // The conversion to the planar format happens before the frame is taken, so both layouts start
    // from the same sample values.
    const QByteArray conversion = "videoconvert ! video/x-raw,format=" + planar;
    const gst::MappedFrame source(firstFrame(Film::ChartH264Sd601Left, conversion.constData()));
    QVERIFY(source.isMapped());
    const GstVideoFrame& from = source.frame();
    GstVideoInfo info;
    gst_video_info_set_format(&info, gst_video_format_from_string(layout.constData()),
                              GST_VIDEO_FRAME_WIDTH(&from), GST_VIDEO_FRAME_HEIGHT(&from));
    // gst_video_info_set_format fills in default colorimetry. The source's own values must replace
    // it, or equal samples could be read with another matrix, range or chroma position and give
    // other colours.
    info.colorimetry = from.info.colorimetry;
    info.chroma_site = from.info.chroma_site;
    // Declared before `to`, so it is destroyed after it and the buffer outlives the frame that
    // uses it.
    const gst::BufferPtr buffer(gst_buffer_new_allocate(nullptr, info.size, nullptr));
    gst::WritableFrame to(info, buffer.get());
    QVERIFY(to.isMapped());
    for (int c = 0; c < 3; ++c) {
        // Both layouts must subsample alike, or the loops would pair the wrong samples.
        QCOMPARE(GST_VIDEO_FRAME_COMP_WIDTH(&to.frame(), c), GST_VIDEO_FRAME_COMP_WIDTH(&from, c));
        for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&from, c); ++y) {
            for (int x = 0; x < GST_VIDEO_FRAME_COMP_WIDTH(&from, c); ++x) {
                // The pixel stride is the distance between two samples of one component. In YUY2,
                // stored as Y U Y V, it is 2 for Y and 4 for U, so the second U lies at 1 + 4 =
                // byte 5 of its row.
                const auto* in = static_cast<const uchar*>(GST_VIDEO_FRAME_COMP_DATA(&from, c)) +
                                 y * GST_VIDEO_FRAME_COMP_STRIDE(&from, c) +
                                 x * GST_VIDEO_FRAME_COMP_PSTRIDE(&from, c);
                auto* out = componentStart(to.frame(), c) +
                            y * GST_VIDEO_FRAME_COMP_STRIDE(&to.frame(), c) +
                            x * GST_VIDEO_FRAME_COMP_PSTRIDE(&to.frame(), c);
                if (GST_VIDEO_FRAME_COMP_DEPTH(&from, c) > 8) {
                    // Deeper samples are 16-bit little-endian words. P010 keeps its ten bits at
                    // the top, a shift of 6: 940 becomes 60160, or 0xEB00, written as 0x00 and
                    // then 0xEB.
                    const unsigned value = unsigned(in[0] | in[1] << 8)
                                           << GST_VIDEO_FORMAT_INFO_SHIFT(to.frame().info.finfo, c);
                    out[0] = static_cast<uchar>(value & 0xff);
                    out[1] = static_cast<uchar>(value >> 8);
                } else {
                    out[0] = in[0];
                }
            }
        }
    }
    const QSize size(GST_VIDEO_FRAME_WIDTH(&from), GST_VIDEO_FRAME_HEIGHT(&from));
    Canvas expected(size, 0);
    Canvas picture(size, 0);
    // One converter takes both frames in turn, so the second conversion also follows a change of
    // layout within the same object.
    ExactConverter converter;
    QVERIFY(converter.convert(from, {}, expected.target()));
    QVERIFY(converter.convert(to.frame(), {}, picture.target()));
    QCOMPARE(picture.picture(), expected.picture());
}

QTEST_GUILESS_MAIN(tst_ExactConverter)
#include "tst_exactconverter.moc"
