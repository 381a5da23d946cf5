// The video output's conversion into the caller's memory (VideoOutput.h), which the picture
// window paints: at the picture's own size exactly the still, at whole multiples the still's
// pixels repeated, at any other size the still filtered bilinearly; on each way the engine
// converts (zimg for planar and packed formats, GStreamer's converter for packed 10-bit, a BGRx
// frame the decoder gives, a film turned as its tag says), on the first frame and on later ones.
#include "Engine.h"
#include "ExactPictures.h"
#include "Films.h"
#include "FilterGraph.h"

#include <gst/gst.h>

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

// Memory for a picture of `size`, its rows `offset` bytes into a block and `padding` bytes
// apart beyond the pixels; filled with a colour no conversion writes.
struct Memory {
    Memory(QSize size, qsizetype padding = 0, qsizetype offset = 0)
        : stride(qsizetype(size.width()) * 4 + padding),
          block(static_cast<uchar*>(std::aligned_alloc(
              64, static_cast<size_t>((stride * size.height() + offset + 63) / 64 * 64)))),
          memory{block.get() + offset, size.width(), size.height(), stride} {
        std::fill_n(reinterpret_cast<quint32*>(memory.bits), stride / 4 * size.height(),
                    0x00123456u);
    }
    QImage image() const {
        return QImage(memory.bits, memory.width, memory.height, stride, QImage::Format_RGB32);
    }
    qsizetype stride;
    std::unique_ptr<uchar, FreeDeleter> block;
    media::PictureMemory memory;
};

// The still scaled to `size` by a tent filter whose reach is one pixel of the larger of the
// two pictures, pixel centres aligned, edges repeated: zimg's bilinear filter, and Qt's smooth
// scaling near enough.
QImage bilinear(const QImage& still, QSize size) {
    struct Tap {
        int at;
        double weight;
    };
    const auto taps = [](int from, int to) {
        const double scale = double(from) / to;
        const double reach = std::max(1.0, scale);
        std::vector<std::vector<Tap>> all(static_cast<size_t>(to));
        for (int i = 0; i < to; ++i) {
            const double centre = (i + 0.5) * scale - 0.5;
            double sum = 0;
            for (int j = int(std::floor(centre - reach)); j <= int(std::ceil(centre + reach));
                 ++j) {
                const double weight = std::max(0.0, 1 - std::abs(j - centre) / reach);
                if (weight > 0) {
                    all[size_t(i)].push_back({std::clamp(j, 0, from - 1), weight});
                    sum += weight;
                }
            }
            for (Tap& tap : all[size_t(i)])
                tap.weight /= sum;
        }
        return all;
    };
    const auto across = taps(still.width(), size.width());
    const auto down = taps(still.height(), size.height());
    QImage scaled(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            double red = 0, green = 0, blue = 0;
            for (const Tap& row : down[size_t(y)]) {
                for (const Tap& column : across[size_t(x)]) {
                    const QRgb pixel = still.pixel(column.at, row.at);
                    const double weight = row.weight * column.weight;
                    red += qRed(pixel) * weight;
                    green += qGreen(pixel) * weight;
                    blue += qBlue(pixel) * weight;
                }
            }
            scaled.setPixel(
                x, y, qRgb(int(std::lround(red)), int(std::lround(green)), int(std::lround(blue))));
        }
    }
    return scaled;
}

struct Difference {
    int largest = 0;
    double mean = 0;
};

Difference differenceOf(const QImage& a, const QImage& b) {
    Difference difference;
    qint64 sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            for (const int d : {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))}) {
                difference.largest = std::max(difference.largest, d);
                sum += d;
            }
        }
    }
    difference.mean = double(sum) / (3.0 * a.width() * a.height());
    return difference;
}

} // namespace

class TestScaledPicture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }

    void scaledAsTheStill_data();
    void scaledAsTheStill();
    void sameWhereverTheRowsLie();
    void nothingWithoutAFrame();

private:
    // A film of raw frames of `format`: checkers of 8 pixels in two greys, made once per run;
    // "turned": the test films' own, stored 320x240 with a 90-degree rotation tag.
    QString film(const QString& format, QSize size);
    QTemporaryDir m_films;
};

void TestScaledPicture::initTestCase() {
    media::InitEngine(nullptr, nullptr);
    QVERIFY(m_films.isValid());
}

QString TestScaledPicture::film(const QString& format, QSize size) {
    if (format == QLatin1String("turned"))
        return fixtures::filmPath(fixtures::Film::Rotated90);
    const QString path = m_films.filePath(
        QStringLiteral("%1-%2x%3.avi").arg(format).arg(size.width()).arg(size.height()));
    if (QFile::exists(path))
        return path;
    // Grey, so that no chroma is shared between pixels of different colours, and moving by 3
    // pixels a frame, so that each frame differs from the one before.
    const QString description =
        QStringLiteral("videotestsrc num-buffers=50 pattern=checkers-8 horizontal-speed=3 ! "
                       "video/x-raw,width=%2,height=%3,framerate=25/1 ! videoconvert ! "
                       "video/x-raw,format=GRAY8 ! videoconvert ! video/x-raw,format=%1 ! "
                       "avimux ! filesink location=\"%4\"")
            .arg(format)
            .arg(size.width())
            .arg(size.height())
            .arg(path);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (error != nullptr) {
        qWarning("%s", error->message);
        g_error_free(error);
        return {};
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool made = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return made ? path : QString();
}

void TestScaledPicture::scaledAsTheStill_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<double>("position");
    QTest::addColumn<QSize>("target");
    struct Way {
        const char* name;
        const char* format;
        QSize frame;
    };
    const Way ways[] = {
        {"I420", "I420", {160, 120}},
        {"I420 odd size", "I420", {161, 121}},
        {"YUY2 (packed)", "YUY2", {160, 120}},
        {"v210 (GStreamer's converter)", "v210", {160, 120}},
        {"BGRx as decoded", "BGRx", {160, 120}},
        {"turned a quarter", "turned", {240, 320}},
    };
    for (const Way& way : ways) {
        for (const double position : {0.0, 1.0}) {
            const char* frame = position == 0 ? "first frame" : "later frame";
            const QSize size = way.frame;
            const auto add = [&](const char* target, QSize targetSize) {
                QTest::addRow("%s, %s, %s", way.name, frame, target)
                    << QString::fromLatin1(way.format) << size << position << targetSize;
            };
            add("1:1", size);
            add("2x", size * 2);
            add("3x", size * 3);
            add("2x wide, 1x high", {size.width() * 2, size.height()});
            add("2.5x", size * 5 / 2);
            add("stretched", {size.width() * 3 / 2, size.height() * 4 / 3});
            add("half", size / 2);
        }
    }
}

void TestScaledPicture::scaledAsTheStill() {
    QFETCH(QString, format);
    QFETCH(QSize, frame);
    QFETCH(double, position);
    QFETCH(QSize, target);
    const QString path = film(format, frame);
    QVERIFY(!path.isEmpty());
    media::TFilterGraph graph;
    graph.setActive(true);
    graph.renderFile(path);
    if (position > 0)
        QVERIFY(graph.setCurrentPosition(position));
    const QImage still = graph.currentFrame();
    QCOMPARE(still.size(), frame);

    Memory memory(target);
    QVERIFY(graph.convertCurrentFrameInto(memory.memory));
    const QImage picture = memory.image();
    if (target.width() % frame.width() == 0 && target.height() % frame.height() == 0) {
        if (const auto pixel = fixtures::firstPixelNotRepeated(picture, still)) {
            const int repeatX = target.width() / frame.width();
            const int repeatY = target.height() / frame.height();
            QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is not the still's %3,%4")
                                 .arg(pixel->x())
                                 .arg(pixel->y())
                                 .arg(pixel->x() / repeatX)
                                 .arg(pixel->y() / repeatY)));
        }
        return;
    }
    const Difference difference = differenceOf(picture, bilinear(still, target));
    qInfo("largest %d, mean %.3f", difference.largest, difference.mean);
    // Scaled before the colours are converted, rounded once: a level apart at most, where a
    // filter of other weights or another pixel grid is ten and more.
    QVERIFY2(
        difference.largest <= 2 && difference.mean <= 0.5,
        qPrintable(
            QStringLiteral("largest %1, mean %2").arg(difference.largest).arg(difference.mean)));
}

// The same frame at the same size gives the same pixels in memory of any alignment and row
// length.
void TestScaledPicture::sameWhereverTheRowsLie() {
    const QString path = film(QStringLiteral("I420"), {160, 120});
    QVERIFY(!path.isEmpty());
    media::TFilterGraph graph;
    graph.setActive(true);
    graph.renderFile(path);
    for (const QSize size : {QSize(160, 120), QSize(200, 150)}) {
        Memory aligned(size);
        QVERIFY(graph.convertCurrentFrameInto(aligned.memory));
        for (const auto& [padding, offset] : {std::pair{4, 4}, std::pair{60, 8}, std::pair{0, 4}}) {
            Memory other(size, padding, offset);
            QVERIFY(graph.convertCurrentFrameInto(other.memory));
            QCOMPARE(other.image(), aligned.image());
        }
    }
}

// Before a frame and once the film is gone: false, and the memory is left as it was.
void TestScaledPicture::nothingWithoutAFrame() {
    media::TFilterGraph graph;
    Memory memory({64, 48});
    const QImage before = memory.image().copy();
    QVERIFY(!graph.convertCurrentFrameInto(memory.memory));
    graph.setActive(true);
    QVERIFY(!graph.convertCurrentFrameInto(memory.memory));
    graph.renderFile(film(QStringLiteral("I420"), {160, 120}));
    graph.clearGraph();
    QVERIFY(!graph.convertCurrentFrameInto(memory.memory));
    QCOMPARE(memory.image(), before);
}

QTEST_GUILESS_MAIN(TestScaledPicture)
#include "tst_scaledpicture.moc"
