#include "Engine.h"
#include "FrameCache.h"

#include <QTest>

#include <optional>

using media::FrameCache;

namespace {

constexpr std::size_t kFrameBytes = 1000;

// A frame of kFrameBytes whose buffer remembers when it starts, so a test can tell which
// frame came back.
media::gst::SamplePtr frameAt(std::int64_t start) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kFrameBytes, nullptr);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(start);
    media::gst::SamplePtr sample(gst_sample_new(buffer, nullptr, nullptr, nullptr));
    gst_buffer_unref(buffer); // the sample holds its own reference
    return sample;
}

void add(FrameCache& cache, std::int64_t start, std::optional<std::int64_t> previous) {
    const media::gst::SamplePtr sample = frameAt(start);
    cache.add(sample.get(), start, previous);
}

std::int64_t found(const FrameCache& cache, std::int64_t target) {
    const std::optional<FrameCache::Frame> frame = cache.find(target);
    if (!frame) {
        return -1;
    }
    // The frame handed out is the one added for that start.
    const auto pts =
        static_cast<std::int64_t>(GST_BUFFER_PTS(gst_sample_get_buffer(frame->sample.get())));
    return pts == frame->start ? frame->start : -2;
}

} // namespace

class TestFrameCache : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { media::InitEngine(nullptr, nullptr); }
    void answersOnlyBetweenKnownNeighbours_data();
    void answersOnlyBetweenKnownNeighbours();
    void oldestAdditionsGoFirst();
    void aFrameLargerThanTheCacheStaysAlone();
};

void TestFrameCache::answersOnlyBetweenKnownNeighbours_data() {
    QTest::addColumn<std::int64_t>("target");
    QTest::addColumn<std::int64_t>("frame"); // -1: not known here, the film must be decoded
    QTest::addRow("before every frame") << std::int64_t{-10} << std::int64_t{-1};
    QTest::addRow("on the first") << std::int64_t{0} << std::int64_t{0};
    QTest::addRow("just before the next") << std::int64_t{39} << std::int64_t{0};
    QTest::addRow("on the next") << std::int64_t{40} << std::int64_t{40};
    QTest::addRow("on a run's last frame: what follows is unknown")
        << std::int64_t{80} << std::int64_t{-1};
    QTest::addRow("between two runs") << std::int64_t{150} << std::int64_t{-1};
    QTest::addRow("inside a later run") << std::int64_t{210} << std::int64_t{200};
    QTest::addRow("past the film's last frame") << std::int64_t{5000} << std::int64_t{240};
    QTest::addRow("a frame decoded alone") << std::int64_t{120} << std::int64_t{-1};
}

// Two runs of decoding, 0 40 80 and 200 240 (the film ends after 240), and a frame at 120
// decoded alone.
void TestFrameCache::answersOnlyBetweenKnownNeighbours() {
    QFETCH(std::int64_t, target);
    QFETCH(std::int64_t, frame);
    FrameCache cache;
    add(cache, 0, std::nullopt);
    add(cache, 40, 0);
    add(cache, 80, 40);
    add(cache, 200, std::nullopt);
    add(cache, 240, 200);
    cache.markLast(240);
    add(cache, 120, std::nullopt);
    // A frame decoded again by another run changes nothing it answers.
    add(cache, 40, std::nullopt);
    QCOMPARE(found(cache, target), frame);
}

void TestFrameCache::oldestAdditionsGoFirst() {
    FrameCache cache(3 * kFrameBytes);
    add(cache, 0, std::nullopt);
    add(cache, 40, 0);
    add(cache, 80, 40);
    add(cache, 0, std::nullopt); // decoded again: young again
    add(cache, 120, 80);         // over the cap: 40 is the oldest now, not 0, the first
    QCOMPARE(cache.bytes(), 3 * kFrameBytes);
    QVERIFY(!cache.contains(40));
    for (const std::int64_t start : {0, 80, 120}) {
        QVERIFY2(cache.contains(start), qPrintable(QString::number(start)));
    }
    QCOMPARE(found(cache, 20), 0);  // 0 still knows that 40 follows it
    QCOMPARE(found(cache, 60), -1); // that was 40's time
    QCOMPARE(found(cache, 100), 80);
    cache.clear();
    QCOMPARE(cache.bytes(), 0u);
    QCOMPARE(found(cache, 20), -1);
}

void TestFrameCache::aFrameLargerThanTheCacheStaysAlone() {
    FrameCache cache(kFrameBytes / 2);
    add(cache, 0, std::nullopt);
    add(cache, 40, 0);
    QCOMPARE(cache.size(), 1u);
    QVERIFY(cache.contains(40));
}

QTEST_GUILESS_MAIN(TestFrameCache)
#include "tst_framecache.moc"
