// The still and the screen are the decoder's own picture, on every format a camera, a phone
// or an editor writes: measured against the frame converted exactly from the decoder's planes,
// and against the best a JPEG of that frame can be.
#include "ExactPictures.h"
#include "Films.h"
#include "FormHarness.h"

#include "JpegEncoder.h"
#include "SampleGrabber.h"

#include <QHash>
#include <QTemporaryDir>

#include <cmath>

using fixtures::Film;
using fixtures::filmPath;

Q_DECLARE_METATYPE(fixtures::Film)

class TestExactPixels : public QObject {
    Q_OBJECT
private slots:
    void init() {
        tmpDir.emplace();
        QVERIFY(tmpDir->isValid());
        h.start();
    }
    void cleanup() {
        h.stop();
        tmpDir.reset();
    }

    void stillIsTheDecodersPicture_data();
    void stillIsTheDecodersPicture();
    void untaggedFilmsAtTheirCodecsSiting_data();
    void untaggedFilmsAtTheirCodecsSiting();
    void hdrFilmsAreToneMapped_data();
    void hdrFilmsAreToneMapped();

private:
    struct Measured {
        double still = 0;   // PSNR of the still against the reference, in dB
        double ideal = 0;   // of the reference's own JPEG
        double picture = 0; // of the picture the still is made of
        double bias = 0;    // the picture's largest mean difference in a channel
        QString text;
    };
    void open(const QString& path);
    void measure(int index, const QImage& reference, Measured& measured);
    void compareWithExactFrames(const QString& path, const QString& format,
                                const QByteArray& decoder, std::optional<fixtures::Siting> siting);
    QImage snap();
    FormHarness h;
    std::optional<QTemporaryDir> tmpDir;
};

// The still the save button writes, read back.
QImage TestExactPixels::snap() {
    const QString target = tmpDir->filePath(QStringLiteral("still.jpg"));
    QFile::remove(target);
    h.dialogAnswers.push_back(target);
    h.form->btnSave->click();
    return QImage(target).convertToFormat(QImage::Format_RGB32);
}

void TestExactPixels::stillIsTheDecodersPicture_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QString>("format");     // what the decoder gives
    QTest::addColumn<QByteArray>("decoder"); // the reference's; empty: decodebin's choice
    const QByteArray any;
    const QByteArray libavJpeg("avdec_mjpeg");
    QTest::addRow("H.264 4:2:0 BT.709 HD") << Film::ChartH264Hd709 << "I420" << any;
    QTest::addRow("H.264 4:2:0 BT.601, chroma centred")
        << Film::ChartH264Sd601Centre << "I420" << any;
    QTest::addRow("H.264 4:2:0 BT.601, chroma left") << Film::ChartH264Sd601Left << "I420" << any;
    QTest::addRow("H.264 4:2:0 BT.601 full range") << Film::ChartH264Full601 << "I420" << any;
    QTest::addRow("H.264 4:2:0 BT.709 full range") << Film::ChartH264Full709 << "I420" << any;
    QTest::addRow("H.264 4:2:2") << Film::ChartH264Yuv422 << "Y42B" << any;
    QTest::addRow("H.264 4:4:4") << Film::ChartH264Yuv444 << "Y444" << any;
    QTest::addRow("H.264 4:2:0 10-bit") << Film::ChartH264Ten420 << "I420_10LE" << any;
    QTest::addRow("H.264 4:2:2 10-bit") << Film::ChartH264Ten422 << "I422_10LE" << any;
    QTest::addRow("H.264 4:4:4 10-bit") << Film::ChartH264Ten444 << "Y444_10LE" << any;
    QTest::addRow("HEVC 4:2:0 10-bit BT.2020") << Film::ChartHevcTen2020 << "I420_10LE" << any;
    QTest::addRow("HEVC 4:2:0 12-bit") << Film::ChartHevcTwelve420 << "I420_12LE" << any;
    QTest::addRow("HEVC 4:4:4 12-bit") << Film::ChartHevcTwelve444 << "Y444_12LE" << any;
    QTest::addRow("VP9 4:2:0 10-bit") << Film::ChartVp9Ten << "I420_10LE" << any;
    QTest::addRow("VP9 with alpha") << Film::ChartVp9Alpha << "A420" << any;
    QTest::addRow("Motion JPEG 4:2:2 full range") << Film::ChartMjpeg422 << "Y42B" << libavJpeg;
    QTest::addRow("Motion JPEG 4:4:4 full range") << Film::ChartMjpeg444 << "Y444" << libavJpeg;
    QTest::addRow("ProRes 4:2:2 10-bit") << Film::ChartProRes422 << "I422_10LE" << any;
    QTest::addRow("interlaced H.264") << Film::ChartInterlaced << "I420" << any;
    QTest::addRow("odd size 321x241 (VP8)") << Film::ChartOddVp8 << "I420" << any;
    QTest::addRow("odd size 175x143 (Motion JPEG 4:2:2)")
        << Film::ChartOddMjpeg << "Y42B" << libavJpeg;
    QTest::addRow("turned 90") << Film::ChartRotated90 << "I420" << any;
    QTest::addRow("turned 180") << Film::ChartRotated180 << "I420" << any;
    QTest::addRow("turned 270") << Film::ChartRotated270 << "I420" << any;
    QTest::addRow("mirrored") << Film::ChartMirrored << "I420" << any;
    QTest::addRow("untagged HD (MPEG-4)") << Film::ChartUntaggedHd << "I420" << any;
}

// Opens the film paused.
void TestExactPixels::open(const QString& path) {
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    h.open(path);
    QVERIFY2(h.errorBoxes.isEmpty(), qPrintable(h.errorBoxes.join('\n')));
    h.form->PauseExecute(nullptr);
    QTRY_COMPARE(h.form->FilterGraph->state(), media::Paused);
    // The picture at the film's own size, also for a film larger than the offscreen screen,
    // where the open's zoom keeps the window smaller: a user may make it larger by hand.
    const auto size = h.form->FilterGraph->videoSize();
    QVERIFY(size.has_value());
    h.form->resize(size->width(), size->height() + 25 + 26 + 19);
}

// Goes to frame `index`, checks that the screen shows the picture the still is made of, saves
// the still and measures both against `reference`.
void TestExactPixels::measure(int index, const QImage& reference, Measured& measured) {
    QVERIFY(h.form->FilterGraph->setCurrentPosition(index * 0.04 + 0.02));
    QImage shown;
    QVERIFY(h.form->SampleGrabber->CopyCurrentFrame(shown));
    shown = shown.convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.size(), reference.size());
    QTRY_VERIFY(h.form->VideoWindow->pictureWindow()->picture() == shown);
    // The picture window's own painting: the position readout is a child lying over a corner.
    QWidget* picture = h.form->VideoWindow->pictureWindow();
    QImage screen(picture->size(), QImage::Format_RGB32);
    picture->render(&screen, {}, {}, QWidget::DrawWindowBackground);
    QVERIFY2(screen == shown, "the screen shows another picture than the still's");

    const QImage still = snap();
    const QImage ideal = QImage::fromData(media::encodeJpeg(reference), "JPEG")
                             .convertToFormat(QImage::Format_RGB32);
    measured.still = fixtures::psnr(still, reference);
    measured.ideal = fixtures::psnr(ideal, reference);
    measured.picture = fixtures::psnr(shown, reference);
    measured.bias = fixtures::largestMeanDifference(shown, reference);
    measured.text = QStringLiteral("frame %1: still %2 dB, ideal %3 dB, picture %4 dB from the "
                                   "reference, mean difference %5")
                        .arg(index)
                        .arg(measured.still, 0, 'f', 2)
                        .arg(measured.ideal, 0, 'f', 2)
                        .arg(measured.picture, 0, 'f', 2)
                        .arg(measured.bias, 0, 'f', 3);
    qInfo().noquote() << measured.text;
}

// On the film's first frame and on a later one: the still is within 0.3 dB of the ideal JPEG
// of the exact frame (quality 90, 4:2:0, as the encoder writes it), the picture it was made
// from is off the exact frame by well under a level on average and by rounding alone, and
// the screen shows that picture, pixel for pixel.
void TestExactPixels::stillIsTheDecodersPicture() {
    QFETCH(Film, film);
    QFETCH(QString, format);
    QFETCH(QByteArray, decoder);
    if (!fixtures::canMake(film)) {
        QSKIP("this film cannot be made here");
    }
    compareWithExactFrames(filmPath(film), format, decoder, std::nullopt);
}

// The still and the picture of frames 0 and 3 measured against the exact frames, their chroma
// where `siting` places it (the reference's own reading of the stream when not given).
void TestExactPixels::compareWithExactFrames(const QString& path, const QString& format,
                                             const QByteArray& decoder,
                                             std::optional<fixtures::Siting> siting) {
    open(path);
    if (QTest::currentTestFailed()) {
        return;
    }
    for (const int index : {0, 3}) {
        const fixtures::ExactFrame exact = fixtures::exactFrame(
            path, index, decoder.isEmpty() ? nullptr : decoder.constData(), siting);
        QVERIFY2(!exact.picture.isNull(), qPrintable(exact.problem));
        QCOMPARE(exact.format, format);
        Measured measured;
        measure(index, exact.picture, measured);
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY2(measured.still >= measured.ideal - 0.3, qPrintable(measured.text));
        QVERIFY2(std::abs(measured.bias) < 0.5, qPrintable(measured.text));
        // The JPEG's own 4:2:0 can hide chroma repeated instead of interpolated: the picture
        // before encoding may differ from the exact frame only by rounding.
        QVERIFY2(measured.picture >= 50, qPrintable(measured.text));
    }
}

void TestExactPixels::untaggedFilmsAtTheirCodecsSiting_data() {
    QTest::addColumn<Film>("film");
    QTest::addColumn<QString>("format"); // what the decoder gives
    QTest::addColumn<QString>("codec");
    QTest::addRow("H.264 4:2:0 SD") << Film::UntaggedH264 << "I420"
                                    << "H.264";
    QTest::addRow("H.264 4:2:2") << Film::UntaggedH264Yuv422 << "Y42B"
                                 << "H.264";
    QTest::addRow("HEVC 4:2:0 10-bit") << Film::UntaggedHevcTen << "I420_10LE"
                                       << "HEVC";
    QTest::addRow("AV1 4:2:0") << Film::UntaggedAv1 << "I420"
                               << "AV1";
    QTest::addRow("VP9 4:2:0 10-bit") << Film::UntaggedVp9Ten << "I420_10LE"
                                      << "VP9";
    QTest::addRow("ProRes 4:2:2 10-bit") << Film::UntaggedProRes422 << "I422_10LE"
                                         << "ProRes";
    QTest::addRow("MPEG-2") << Film::UntaggedMpeg2 << "I420"
                            << "MPEG-2";
    QTest::addRow("MPEG-4 Part 2") << Film::UntaggedMpeg4 << "I420"
                                   << "MPEG-4 Part 2";
    QTest::addRow("MPEG-1") << Film::UntaggedMpeg1 << "I420"
                            << "MPEG-1";
    QTest::addRow("H.263") << Film::UntaggedH263 << "I420"
                           << "H.263";
    QTest::addRow("Sorenson H.263") << Film::UntaggedSorenson << "I420"
                                    << "Sorenson H.263";
    QTest::addRow("Motion JPEG 4:2:0") << Film::UntaggedMjpeg << "I420"
                                       << "JPEG";
    QTest::addRow("VP8") << Film::UntaggedVp8 << "I420"
                         << "VP8";
    QTest::addRow("Theora") << Film::UntaggedTheora << "I420"
                            << "Theora";
}

// A film that does not say where its chroma lies has it where its codec's standard puts it:
// the still and the picture are measured against the exact frames with the chroma sited so.
// Sited the other way, the picture is 35 dB off the exact frame and the still 1-2 dB short of
// the ideal JPEG.
void TestExactPixels::untaggedFilmsAtTheirCodecsSiting() {
    QFETCH(Film, film);
    QFETCH(QString, format);
    QFETCH(QString, codec);
    using fixtures::Siting;
    // The codecs' standards: MPEG-2 and the codecs after it site chroma with the left luma
    // sample; MPEG-1, H.261 and H.263, JPEG (JFIF), VP8 and Theora between the luma samples.
    static const QHash<QString, Siting> kStandards{
        {QStringLiteral("H.264"), Siting::Left},
        {QStringLiteral("HEVC"), Siting::Left},
        {QStringLiteral("AV1"), Siting::Left},
        {QStringLiteral("VP9"), Siting::Left},
        {QStringLiteral("ProRes"), Siting::Left},
        {QStringLiteral("MPEG-2"), Siting::Left},
        {QStringLiteral("MPEG-4 Part 2"), Siting::Left},
        {QStringLiteral("MPEG-1"), Siting::Centre},
        {QStringLiteral("H.263"), Siting::Centre},
        {QStringLiteral("Sorenson H.263"), Siting::Centre},
        {QStringLiteral("JPEG"), Siting::Centre},
        {QStringLiteral("VP8"), Siting::Centre},
        {QStringLiteral("Theora"), Siting::Centre},
    };
    QVERIFY(kStandards.contains(codec));
    if (!fixtures::canMake(film)) {
        QSKIP("this film cannot be made here");
    }
    compareWithExactFrames(filmPath(film), format, {}, kStandards.value(codec));
}

void TestExactPixels::hdrFilmsAreToneMapped_data() {
    QTest::addColumn<Film>("film");
    QTest::addRow("PQ") << Film::ChartHdrPq;
    QTest::addRow("HLG") << Film::ChartHdrHlg;
}

// PQ and HLG films show and save as SDR BT.709 through Hable's curve, as ffmpeg's tone mapping
// of the same frame (the fixture's levels, as signal, reach past the stated peak and outside
// BT.709's colours): the picture within 50 dB and a quarter level on average of it. A wrong
// peak, a missing tone map or HLG's system gamma applied to BT.709 colours are 28-30 dB off.
void TestExactPixels::hdrFilmsAreToneMapped() {
    QFETCH(Film, film);
    if (!fixtures::canMake(film)) {
        QSKIP("this film cannot be made here");
    }
    const QString path = filmPath(film);
    open(path);
    if (QTest::currentTestFailed()) {
        return;
    }
    for (const int index : {0, 3}) {
        const fixtures::ExactFrame decoded = fixtures::exactFrame(path, index);
        QVERIFY2(!decoded.picture.isNull(), qPrintable(decoded.problem));
        const fixtures::ExactFrame reference =
            fixtures::toneMappedByFfmpeg(path, index, decoded.picture.size());
        QVERIFY2(!reference.picture.isNull(), qPrintable(reference.problem));
        Measured measured;
        measure(index, reference.picture, measured);
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY2(measured.still >= measured.ideal - 0.3, qPrintable(measured.text));
        QVERIFY2(std::abs(measured.bias) < 0.25, qPrintable(measured.text));
        QVERIFY2(measured.picture >= 50, qPrintable(measured.text));
    }
}

QTEST_MAIN(TestExactPixels)
#include "tst_exactpixels.moc"
