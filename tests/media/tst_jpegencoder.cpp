/*
 * Encodes pictures with media::encodeJpeg and checks the resulting bytes by reading them back
 * through libjpeg's own decoder. decode() sets up the decoder, runs it under a setjmp guard and
 * returns a plain record of header facts and RGB pixels, which the tests compare with what they
 * put in. A failed decode does not stop a test directly: it logs a warning, and init() turns
 * warnings into failures. The input pictures are computed, with fixed seeds where they hold noise,
 * so each run encodes the same pixels.
 */
#include "JpegEncoder.h"
#include "JpegFiles.h"

#include <QColor>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <array>
#include <csetjmp>
#include <cstdio> // jpeglib.h uses FILE without including it
#include <vector>

#include <jpeglib.h>

namespace {

// What a JPEG file says about itself, read back with libjpeg.
struct Decoded {
    int width = 0;
    int height = 0;
    int components = 0;
    std::array<int, 3> hSampling{};
    std::array<int, 3> vSampling{};
    bool progressive = false;
    bool jfif = false;
    std::array<int, DCTSIZE2> lumaQuant{};   // natural (row-major) order
    std::array<int, DCTSIZE2> chromaQuant{}; // natural (row-major) order
    std::vector<JSAMPLE> rgb;                // width * height RGB triplets
    long warnings = 0;
    char error[JMSG_LENGTH_MAX] = {};
};

// The libjpeg error manager must stay the first member: leaveDecoder gets a pointer to pub and
// casts it to the whole struct to reach the jump buffer.
struct DecodeErrors {
    jpeg_error_mgr pub;
    std::jmp_buf escape;
};

// libjpeg requires that its error exit never returns, since the decoder cannot go on after a fatal
// error. The jump lands in decodeInto, where setjmp then yields 1.
[[noreturn]] void leaveDecoder(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<DecodeErrors*>(cinfo->err)->escape, 1);
}

// Holds no C++ objects of its own, so the decoder's error exit may jump back into it.
bool decodeInto(jpeg_decompress_struct& cinfo, DecodeErrors& errors, const QByteArray& data,
                Decoded& out) {
    // Set before the first libjpeg call, because even creating the decoder can fail. The direct
    // call yields 0 and falls through; coming back from an error it yields 1, and the message is
    // formatted while cinfo still holds the error's code and parameters.
    if (setjmp(errors.escape) != 0) {
        (*cinfo.err->format_message)(reinterpret_cast<j_common_ptr>(&cinfo), out.error);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // The source reads straight from the array's bytes without copying them, so data must stay
    // alive and unchanged until decoding ends.
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.constData()),
                 static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);

    out.width = static_cast<int>(cinfo.image_width);
    out.height = static_cast<int>(cinfo.image_height);
    out.components = cinfo.num_components;
    // The second bound keeps a file with four components from writing past the three-element
    // arrays.
    for (int c = 0; c < cinfo.num_components && c < 3; ++c) {
        out.hSampling[c] = cinfo.comp_info[c].h_samp_factor;
        out.vSampling[c] = cinfo.comp_info[c].v_samp_factor;
    }
    out.progressive = cinfo.progressive_mode;
    out.jfif = cinfo.saw_JFIF_marker;
    // Tables are taken from slots 0 and 1, where libjpeg's encoder puts luma and chroma by
    // default. A slot the file never defined reads as zeros, which no valid table contains.
    for (int i = 0; i < DCTSIZE2; ++i) {
        out.lumaQuant[i] = cinfo.quant_tbl_ptrs[0] ? cinfo.quant_tbl_ptrs[0]->quantval[i] : 0;
        out.chromaQuant[i] = cinfo.quant_tbl_ptrs[1] ? cinfo.quant_tbl_ptrs[1]->quantval[i] : 0;
    }

    // Must come after the header is read, which resets this to a default, and before decompression
    // starts, which fixes the output layout. The three bytes per pixel in stride depend on it.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const size_t stride = size_t(cinfo.output_width) * 3;
    out.rgb.resize(stride * cinfo.output_height);
    // Reading a row advances output_scanline, so the row pointer is worked out afresh on each pass
    // and the loop ends by itself.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.rgb.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    // Read only after finishing, because that step runs on to the end marker and may still add
    // warnings.
    out.warnings = cinfo.err->num_warnings;
    return true;
}

// Owns the decoder state outside decodeInto, so that the error jump skips no destructor and the
// memory is released on success and failure alike. It cannot be copied, because cinfo.err points
// into its own errors member.
struct Decompressor {
    jpeg_decompress_struct cinfo{};
    DecodeErrors errors{};
    Decompressor() {
        // The error manager has to be in place before the decoder is created. This call fills in
        // every default handler, so the replacements below must follow it.
        cinfo.err = jpeg_std_error(&errors.pub);
        errors.pub.error_exit = leaveDecoder;
        errors.pub.output_message = [](j_common_ptr) {
        }; // counted in num_warnings instead
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

// On failure the result holds whatever was filled in before the error, with the reason in error;
// rgb may then be empty.
Decoded decode(const QByteArray& data) {
    Decoded out;
    Decompressor decompressor;
    if (!decodeInto(decompressor.cinfo, decompressor.errors, data, out)) {
        qWarning("libjpeg could not decode the output: %s", out.error);
    }
    return out;
}

// Gradients with noise from a fixed seed: a picture with detail in every block.
QImage busyPicture(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB32);
    QRandomGenerator noise(1234);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // The upper bound is exclusive, so n runs from -20 to 20.
            const int n = noise.bounded(-20, 21);
            // The gradients span the full range: at width 64, x = 63 gives 63 * 255 / 63 = 255
            // before noise. The max() avoids dividing by zero when a side is one pixel. Blue has
            // no gradient and stays between 68 and 188.
            line[x] = qRgb(std::clamp(x * 255 / std::max(1, width - 1) + n, 0, 255),
                           std::clamp(y * 255 / std::max(1, height - 1) - n, 0, 255),
                           std::clamp(128 + n * 3, 0, 255));
        }
    }
    return picture;
}

// Needs a successful decode and a point inside the picture. At width 40, point (20, 15) starts at
// byte (15 * 40 + 20) * 3 = 1860.
QColor decodedPixel(const Decoded& decoded, int x, int y) {
    const size_t at = (size_t(y) * size_t(decoded.width) + size_t(x)) * 3;
    return QColor(decoded.rgb[at], decoded.rgb[at + 1], decoded.rgb[at + 2]);
}

bool nearColour(const QColor& actual, const QColor& expected, int tolerance) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// Largest accepted difference in a single channel, inclusive; colour conversion and quantisation
// both round, so exact equality cannot be expected.
constexpr int colourTolerance = 6;

} // namespace

class TestJpegEncoder : public QObject {
    Q_OBJECT

private slots:
    // Any warning fails the test (the decoder reports its failures as warnings).
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }

    void isBaselineJfifYCbCr420() {
        const QByteArray jpeg = media::encodeJpeg(busyPicture(64, 48));
        const QList<int> markers = fixtures::readJpegHeader(jpeg).markers;
        QVERIFY2(markers.contains(0xC0), "no baseline frame header (SOF0)");
        // The other frame types: extended, progressive, lossless and arithmetic-coded. 0xC4 is
        // left out because it marks Huffman tables, which a baseline file also carries.
        for (const int frame : {0xC1, 0xC2, 0xC3, 0xC9, 0xCA, 0xCB}) {
            QVERIFY2(!markers.contains(frame), qPrintable(QString::number(frame, 16)));
        }
        // value() yields 0 for an empty list, so a header without markers fails the comparison
        // instead of reading out of range.
        QCOMPARE(markers.value(0), 0xE0); // APP0 right after SOI

        const Decoded decoded = decode(jpeg);
        QVERIFY(decoded.jfif);
        QVERIFY(!decoded.progressive);
        QCOMPARE(decoded.components, 3);
        // Luma has twice the chroma's samples in both directions, so one chroma sample covers 2x2
        // pixels: 64x48 pixels carry 32x24 samples of each chroma component.
        QCOMPARE(decoded.hSampling, (std::array<int, 3>{2, 1, 1}));
        QCOMPARE(decoded.vSampling, (std::array<int, 3>{2, 1, 1}));
        QCOMPARE(decoded.warnings, 0L);
    }

    void quantisationTables_data() {
        QTest::addColumn<int>("quality"); // 0: the default argument
        QTest::addColumn<int>("expectedQuality");
        QTest::addRow("default is 90") << 0 << 90;
        QTest::addRow("50") << 50 << 50;
        // Quality 10 scales the standard tables by 5000 / 10 = 500 percent, so an entry of 99
        // would become 495; baseline tables hold 8-bit entries, hence the limit of 255.
        QTest::addRow("10 stays baseline") << 10 << 10; // unclamped values would exceed 255
    }
    void quantisationTables() {
        QFETCH(int, quality);
        QFETCH(int, expectedQuality);
        const QImage picture = busyPicture(32, 32);
        const Decoded decoded =
            decode(quality == 0 ? media::encodeJpeg(picture) : media::encodeJpeg(picture, quality));
        QCOMPARE(QList<int>(decoded.lumaQuant.begin(), decoded.lumaQuant.end()),
                 fixtures::standardQuantTable(fixtures::QuantTable::Luma, expectedQuality));
        QCOMPARE(QList<int>(decoded.chromaQuant.begin(), decoded.chromaQuant.end()),
                 fixtures::standardQuantTable(fixtures::QuantTable::Chroma, expectedQuality));
    }

    void keepsSize_data() {
        QTest::addColumn<QSize>("size");
        QTest::addRow("1x1") << QSize(1, 1);
        // With halved chroma the file is coded in units of 16x16 pixels, so 321x241 is padded to
        // 336x256 inside; the header must still give the true size.
        QTest::addRow("odd 321x241") << QSize(321, 241);
        QTest::addRow("exact blocks 32x16") << QSize(32, 16);
        QTest::addRow("one row") << QSize(777, 1);
        QTest::addRow("one column") << QSize(1, 555);
    }
    void keepsSize() {
        QFETCH(QSize, size);
        const Decoded decoded = decode(media::encodeJpeg(busyPicture(size.width(), size.height())));
        QCOMPARE(QSize(decoded.width, decoded.height), size);
        QCOMPARE(decoded.warnings, 0L);
    }

    // Other formats are converted first; a byte-order slip shows as swapped channels.
    void keepsColours_data() {
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<QColor>("colour");
        QTest::addRow("red") << QImage::Format_RGB32 << QColor(255, 0, 0);
        QTest::addRow("blue") << QImage::Format_RGB32 << QColor(0, 0, 255);
        // Three different levels, so any swap of channels moves at least two of them by 80, far
        // beyond the tolerance.
        QTest::addRow("mixed") << QImage::Format_RGB32 << QColor(200, 120, 40);
        QTest::addRow("red, RGB888") << QImage::Format_RGB888 << QColor(255, 0, 0);
        QTest::addRow("blue, ARGB32") << QImage::Format_ARGB32 << QColor(0, 0, 255);
        QTest::addRow("grey, Grayscale8") << QImage::Format_Grayscale8 << QColor(90, 90, 90);
    }
    void keepsColours() {
        QFETCH(QImage::Format, format);
        QFETCH(QColor, colour);
        QImage picture(40, 30, format);
        picture.fill(colour);
        const Decoded decoded = decode(media::encodeJpeg(picture));
        QCOMPARE(decoded.components, 3); // colour even from grey input
        // The first, middle and last pixels. Neither 40 nor 30 is a multiple of 16, so the last
        // one lies in a padded unit at the edge.
        for (const QPoint at : {QPoint(0, 0), QPoint(20, 15), QPoint(39, 29)}) {
            const QColor actual = decodedPixel(decoded, at.x(), at.y());
            QVERIFY2(
                nearColour(actual, colour, colourTolerance),
                qPrintable(
                    QStringLiteral("%1 at (%2,%3)").arg(actual.name()).arg(at.x()).arg(at.y())));
        }
    }

    // The first row of the picture is the first row of the file.
    void topRowFirst() {
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        // Sixteen rows fill exactly one row of coding units, so no block mixes red with blue. The
        // rows checked, 2 and 61, are also well away from the border, where chroma smoothing could
        // blend the two.
        for (int y = 0; y < 16; ++y) {
            std::fill_n(reinterpret_cast<QRgb*>(picture.scanLine(y)), 64, qRgb(255, 0, 0));
        }
        const Decoded decoded = decode(media::encodeJpeg(picture));
        QVERIFY(nearColour(decodedPixel(decoded, 32, 2), Qt::red, colourTolerance));
        QVERIFY(nearColour(decodedPixel(decoded, 32, 61), Qt::blue, colourTolerance));
    }

    // Noise compresses badly, so the output outgrows the first buffer and must grow intact.
    void largeOutputIsWhole() {
        QImage picture(256, 256, QImage::Format_RGB32);
        QRandomGenerator noise(99);
        for (int y = 0; y < picture.height(); ++y) {
            auto* line = reinterpret_cast<quint32*>(picture.scanLine(y));
            for (int x = 0; x < picture.width(); ++x) {
                line[x] = noise.generate();
            }
        }
        // Quality 100 brings the quantiser steps down to 1, so hardly any of the noise is
        // discarded.
        const QByteArray jpeg = media::encodeJpeg(picture, 100);
        QVERIFY(jpeg.size() > 256 * 256); // over 8 bits a pixel: the buffer grew several times
        // The end-of-image marker comes last, so output cut short while the buffer grew would lack
        // it.
        QVERIFY(jpeg.endsWith("\xFF\xD9"));
        const Decoded decoded = decode(jpeg);
        QCOMPARE(QSize(decoded.width, decoded.height), picture.size());
        QCOMPARE(decoded.warnings, 0L);
    }

    void emptyPictureGivesNoData_data() {
        QTest::addColumn<QImage>("picture");
        QTest::addRow("null") << QImage();
        // Qt makes a null image when either side is zero, so this row and the next also carry no
        // pixels. The answer must be an empty array, not an exception.
        QTest::addRow("no width") << QImage(0, 10, QImage::Format_RGB32);
        QTest::addRow("no height") << QImage(10, 0, QImage::Format_RGB32);
    }
    void emptyPictureGivesNoData() {
        QFETCH(QImage, picture);
        QVERIFY(media::encodeJpeg(picture).isEmpty());
    }

    // libjpeg refuses sides over 65500 pixels; its message must arrive as the error text.
    void libraryErrorThrows_data() {
        QTest::addColumn<QSize>("size");
        // One side at a time is over the limit while the other is a single pixel, which keeps the
        // picture small in memory.
        QTest::addRow("too wide") << QSize(70000, 1);
        QTest::addRow("too high") << QSize(1, 70000);
    }
    void libraryErrorThrows() {
        QFETCH(QSize, size);
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(Qt::gray);
        try {
            media::encodeJpeg(picture);
            QFAIL("no JpegError");
        } catch (const media::JpegError& error) {
            // The number is a parameter that libjpeg inserts into its message, so finding it shows
            // that the formatted text came through, not just an error code.
            QVERIFY2(QByteArray(error.what()).contains("65500"), error.what());
        }
        // Nothing of the failed run lingers: the next picture encodes normally.
        QCOMPARE(decode(media::encodeJpeg(busyPicture(8, 8))).width, 8);
    }
};

// Runs without a GUI application, so no display is needed; QImage and QColor work without one.
QTEST_GUILESS_MAIN(TestJpegEncoder)
#include "tst_jpegencoder.moc"
