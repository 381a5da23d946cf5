// The memory the decoder writes its frames into: offered by the renderer's input, made and
// written to before the first frame, and never a bound that keeps the decoder waiting while
// frames are held (as the steps' cache holds them).
#include "FramePool.h"
#include "GstHandle.h"

#include <gst/app/gstappsink.h>

#include <QTest>

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

namespace gst = media::gst;

// A decoder feeding an appsink whose input offers our pool, as the renderer's does.
struct Decoding {
    gst::Element pipeline;
    gst::Element sink;
};

Decoding decode(int frames, const char* size) {
    const QString description =
        QStringLiteral("videotestsrc num-buffers=%1 pattern=ball ! video/x-raw,format=I420,%2,"
                       "framerate=25/1 ! x264enc speed-preset=ultrafast key-int-max=10 ! "
                       "h264parse ! avdec_h264 ! appsink name=sink sync=false")
            .arg(frames)
            .arg(QLatin1String(size));
    Decoding decoding;
    decoding.pipeline =
        gst::Element::adopt(gst_parse_launch(description.toUtf8().constData(), nullptr));
    if (!decoding.pipeline) {
        return decoding;
    }
    decoding.sink =
        gst::Element::adopt(gst_bin_get_by_name(decoding.pipeline.as<GstBin>(), "sink"));
    const gst::Pad input = gst::Pad::adopt(gst_element_get_static_pad(decoding.sink.get(), "sink"));
    media::FramePoolOffer::attach(input.get());
    return decoding;
}

bool fromOurPool(GstBuffer* buffer) {
    return buffer->pool != nullptr &&
           QByteArray(G_OBJECT_TYPE_NAME(buffer->pool)) == "FrameluxFramePool";
}

// The share of the memory's pages that are in memory now (mincore), 0..1.
double residentShare(const void* data, std::size_t bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t start = address / page * page;
    const std::size_t pages = (address + bytes - start + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(reinterpret_cast<void*>(start), pages * page, resident.data()) != 0) {
        return 0;
    }
    std::size_t in = 0;
    for (const unsigned char flag : resident) {
        in += flag & 1;
    }
    return static_cast<double>(in) / static_cast<double>(pages);
}

} // namespace

class tst_FramePool : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { gst_init(nullptr, nullptr); }
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }

    // Every frame the decoder gives comes in our pool's memory, and holding three times the
    // pool's minimum of them, none let go, does not hold the decoder up: the pool grows.
    void decoderWritesIntoOurPoolWithoutBound_data() {
        QTest::addColumn<QString>("size");
        QTest::addRow("odd size, padded planes") << QStringLiteral("width=318,height=178");
        QTest::addRow("1080p") << QStringLiteral("width=1920,height=1080");
    }
    void decoderWritesIntoOurPoolWithoutBound() {
        QFETCH(QString, size);
        const int frames = 3 * static_cast<int>(media::kFramesInFlight);
        const Decoding decoding = decode(frames, size.toLatin1().constData());
        QVERIFY(decoding.pipeline && decoding.sink);
        gst_element_set_state(decoding.pipeline.get(), GST_STATE_PLAYING);
        std::vector<gst::SamplePtr> held;
        for (int i = 0; i < frames; ++i) {
            gst::SamplePtr sample(
                gst_app_sink_try_pull_sample(decoding.sink.as<GstAppSink>(), 20 * GST_SECOND));
            if (!sample) {
                break;
            }
            held.push_back(std::move(sample));
        }
        gst_element_set_state(decoding.pipeline.get(), GST_STATE_NULL);
        QCOMPARE(static_cast<int>(held.size()), frames);
        for (const gst::SamplePtr& sample : held) {
            QVERIFY(fromOurPool(gst_sample_get_buffer(sample.get())));
        }
    }

    // A buffer's memory is in place the moment the pool hands it out, before anyone wrote it.
    void memoryIsMadeBeforeItIsWritten() {
        const gst::CapsPtr caps(
            gst_caps_from_string("video/x-raw,format=I420,width=3840,height=2160,framerate=25/1"));
        const gst::BufferPool pool = media::makeFramePool(caps.get(), 2);
        QVERIFY(pool);
        QVERIFY(gst_buffer_pool_set_active(pool.get(), TRUE));
        double resident = 0;
        std::size_t bytes = 0;
        {
            GstBuffer* raw = nullptr;
            QCOMPARE(gst_buffer_pool_acquire_buffer(pool.get(), &raw, nullptr), GST_FLOW_OK);
            const gst::BufferPtr buffer(raw);
            GstMapInfo map{};
            QVERIFY(gst_buffer_map(buffer.get(), &map, GST_MAP_READ));
            resident = residentShare(map.data, map.size);
            bytes = map.size;
            gst_buffer_unmap(buffer.get(), &map);
        }
        QVERIFY(gst_buffer_pool_set_active(pool.get(), FALSE));
        QCOMPARE(bytes, std::size_t{3840 * 2160 * 3 / 2});
        QCOMPARE(resident, 1.0);
    }
};

QTEST_GUILESS_MAIN(tst_FramePool)
#include "tst_framepool.moc"
