// The still's formats: PNG is lossless RGB of 8 bits, or of 16 for a picture that has them, and
// the name's extension picks the format.
#include "EngineError.h"
#include "PngEncoder.h"
#include "SnapshotFile.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

QImage noise(int width, int height, quint32 seed) {
    QImage picture(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            picture.setPixel(x, y, random.generate() | 0xff000000u);
        }
    }
    return picture;
}

// Noise in all 16 bits of each component.
QImage deepNoise(int width, int height, quint32 seed) {
    QImage picture(width, height, QImage::Format_RGBX64);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgba64*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint64 bits = random.generate64();
            row[x] = QRgba64::fromRgba64(quint16(bits), quint16(bits >> 16), quint16(bits >> 32),
                                         0xffff);
        }
    }
    return picture;
}

// The 16-bit red, green and blue of every pixel.
QList<quint64> wordsOf(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGBX64);
    QList<quint64> words;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgba64*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            words.append(quint64(row[x]) & 0xffff'ffff'ffffu);
        }
    }
    return words;
}

// The pixels alone: a PNG's sRGB chunk gives the decoded image a colour space the picture has
// not, which QImage's comparison would count.
QList<QRgb> pixelsOf(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    QList<QRgb> pixels;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        pixels.append(QList<QRgb>(row, row + rgb.width()));
    }
    return pixels;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);
const QByteArray kJpegStart("\xff\xd8\xff", 3);

} // namespace

class TestStillFormats : public QObject {
    Q_OBJECT

private slots:
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }

    void pngIsLosslessRgb_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("bits"); // a component, in the picture and in the PNG
        QTest::addRow("one pixel") << QSize(1, 1) << 8;
        // 3 pixels of 3 bytes: Qt pads each row to 12 bytes, the PNG has 9.
        QTest::addRow("rows padded in memory") << QSize(3, 2) << 8;
        QTest::addRow("odd film size") << QSize(321, 241) << 8;
        QTest::addRow("16 bits, one pixel") << QSize(1, 1) << 16;
        QTest::addRow("16 bits, odd film size") << QSize(321, 241) << 16;
    }
    // Every pixel comes back as it went in, from an RGB PNG (no alpha, no palette) of the
    // picture's depth.
    void pngIsLosslessRgb() {
        QFETCH(QSize, size);
        QFETCH(int, bits);
        const QImage picture = bits == 16 ? deepNoise(size.width(), size.height(), 29)
                                          : noise(size.width(), size.height(), 29);
        const QByteArray png = media::encodePng(picture);
        QVERIFY(png.startsWith(kPngSignature));
        // IHDR, the first chunk: width and height, then bit depth and colour type 2 (RGB).
        QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
        QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), quint32(size.width()));
        QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), quint32(size.height()));
        QCOMPARE(int(png[24]), bits);
        QCOMPARE(int(png[25]), 2);
        const QImage decoded = QImage::fromData(png, "PNG");
        QCOMPARE(decoded.size(), size);
        if (bits == 16) {
            QCOMPARE(wordsOf(decoded), wordsOf(picture));
        } else {
            QCOMPARE(pixelsOf(decoded), pixelsOf(picture));
        }
    }

    void emptyPictureGivesNothing() { QVERIFY(media::encodePng(QImage()).isEmpty()); }

    void extensionPicksFormat_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("start");
        QTest::addRow("png") << "still.png" << kPngSignature;
        QTest::addRow("PNG in capitals") << "still.PNG" << kPngSignature;
        QTest::addRow("jpg") << "still.jpg" << kJpegStart;
        QTest::addRow("jpeg") << "still.jpeg" << kJpegStart;
        QTest::addRow("another extension: JPEG") << "still.png.bak" << kJpegStart;
        QTest::addRow("no extension: JPEG") << "still" << kJpegStart;
    }
    // The format, and for a picture of 16 bits a component whether the still keeps them: a PNG
    // does, every word of it; a JPEG is 8 bits whatever it is given.
    void extensionPicksFormat() {
        QFETCH(QString, name);
        QFETCH(QByteArray, start);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const bool png = start == kPngSignature;
        QCOMPARE(media::stillKeepsFilmDepth(name), png);
        const QImage picture = noise(64, 48, 7);
        const QString path = dir.filePath(name);
        media::saveSnapshot(path, picture, {});
        const QByteArray bytes = readFile(path);
        QVERIFY(bytes.startsWith(start));
        const QImage saved = QImage::fromData(bytes);
        QCOMPARE(saved.size(), picture.size());
        if (png) {
            QCOMPARE(int(bytes[24]), 8);
            QCOMPARE(pixelsOf(saved), pixelsOf(picture));
        }
        const QImage deep = deepNoise(64, 48, 11);
        media::saveSnapshot(path, deep, {});
        const QByteArray deepBytes = readFile(path);
        QVERIFY(deepBytes.startsWith(start));
        if (png) {
            QCOMPARE(int(deepBytes[24]), 16);
            QCOMPARE(wordsOf(QImage::fromData(deepBytes)), wordsOf(deep));
        } else {
            QCOMPARE(QImage::fromData(deepBytes).depth(), 32);
        }
    }

    // A film without a picture saves nothing, whatever the format, and says so.
    void noPictureSavesNothing() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("still.png"));
        try {
            media::saveSnapshot(path, QImage(), {});
            QFAIL("saved without a picture");
        } catch (const media::EngineError& error) {
            QCOMPARE(QString::fromUtf8(error.what()),
                     QStringLiteral("The still could not be saved as \"%1\": the film has no "
                                    "picture ($80040501).")
                         .arg(path));
        }
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestStillFormats)
#include "tst_stillformats.moc"
