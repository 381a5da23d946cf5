// What a still says of where it came from, read back by a program of its own (exiftool), in a
// JPEG and a PNG: the film's name, the frame, the program and the moment the frame was filmed.
#include "JpegEncoder.h"
#include "PngEncoder.h"
#include "SnapshotFile.h"
#include "StillMetadata.h"
#include "StillTags.h"

#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>

namespace {

QImage gradient() {
    QImage picture(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            picture.setPixel(x, y, qRgb(x * 4, y * 5, 128));
        }
    }
    return picture;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The program as the project names it: the first line of the top CMakeLists.txt.
QString programAndVersion() {
    const QByteArray lists = readFile(QStringLiteral(FRAMELUX_SOURCE_DIR "/CMakeLists.txt"));
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("project\\((\\w+) VERSION ([0-9.]+)"))
            .match(QString::fromUtf8(lists));
    return match.hasMatch() ? match.captured(1) + QLatin1Char(' ') + match.captured(2) : QString();
}

QDateTime utc(const char* iso) {
    return QDateTime::fromString(QLatin1String(iso), Qt::ISODateWithMs).toUTC();
}

} // namespace

Q_DECLARE_METATYPE(media::StillOrigin)

class TestStillMetadata : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!fixtures::canReadStillTags()) {
            QSKIP("exiftool is not installed (scripts/deps.sh installs it)");
        }
        // Far from UTC, and on the half hour: a time written in the local zone would show.
        qputenv("TZ", "IST-5:30");
        tzset();
    }
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }

    void originReadsBack_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<media::StillOrigin>("origin");
        // What exiftool is to find, as text; a null value, that the tag is absent.
        QTest::addColumn<QVariantMap>("expected");

        const media::StillOrigin::Frame frame50{2'000'000'000, 50, true};
        const media::StillOrigin::Frame estimated{1'250'400'000, 31, false};
        const QDateTime made = utc("2024-05-01T10:20:30Z");
        const QDateTime newYearsEve = utc("2023-12-31T23:59:59.500Z");
        for (const char* extension : {"jpg", "png"}) {
            const bool jpeg = QLatin1String(extension) == QLatin1String("jpg");
            auto exif = [jpeg](const QVariant& value) {
                return jpeg ? value : QVariant();
            };
            QTest::addRow("%s, frame 50 at 2 s of a dated film", extension)
                << QStringLiteral("still.%1").arg(QLatin1String(extension))
                << media::StillOrigin{frame50, made}
                << QVariantMap{
                       {"IFD0:DocumentName", exif("clip.mp4")},
                       {"IFD0:ImageDescription", exif("Frame 50 of clip.mp4 at 0:00:02.000")},
                       {"XMP-dc:Source", "clip.mp4"},
                       {"XMP-framelux:FramePositionMs", 2000},
                       {"XMP-framelux:FrameNumber", 50},
                       {"XMP-framelux:FrameNumberEstimate", {}},
                       {"ExifIFD:DateTimeOriginal", exif("2024:05:01 10:20:32")},
                       {"ExifIFD:SubSecTimeOriginal", exif("000")},
                       {"ExifIFD:OffsetTimeOriginal", exif("+00:00")},
                       {"XMP-exif:DateTimeOriginal", "2024:05:01 10:20:32.000+00:00"},
                       {"XMP-photoshop:DateCreated", "2024:05:01 10:20:32.000+00:00"}};
            // The milliseconds carry into the seconds, the day and the year.
            QTest::addRow("%s, an estimated frame over new year", extension)
                << QStringLiteral("still.%1").arg(QLatin1String(extension))
                << media::StillOrigin{estimated, newYearsEve}
                << QVariantMap{
                       {"XMP-framelux:FramePositionMs", 1250},
                       {"XMP-framelux:FrameNumber", {}},
                       {"XMP-framelux:FrameNumberEstimate", 31},
                       {"IFD0:ImageDescription", exif("Frame about 31 of clip.mp4 at 0:00:01.250")},
                       {"ExifIFD:DateTimeOriginal", exif("2024:01:01 00:00:00")},
                       {"ExifIFD:SubSecTimeOriginal", exif("750")},
                       {"XMP-exif:DateTimeOriginal", "2024:01:01 00:00:00.750+00:00"}};
            QTest::addRow("%s, a film without a date", extension)
                << QStringLiteral("still.%1").arg(QLatin1String(extension))
                << media::StillOrigin{frame50, std::nullopt}
                << QVariantMap{
                       {"XMP-framelux:FrameNumber", 50},   {"ExifIFD:DateTimeOriginal", {}},
                       {"ExifIFD:SubSecTimeOriginal", {}}, {"ExifIFD:OffsetTimeOriginal", {}},
                       {"XMP-exif:DateTimeOriginal", {}},  {"XMP-photoshop:DateCreated", {}}};
            // Without the frame's place the film's date says nothing of the frame's moment.
            QTest::addRow("%s, no frame", extension)
                << QStringLiteral("still.%1").arg(QLatin1String(extension))
                << media::StillOrigin{std::nullopt, made}
                << QVariantMap{{"XMP-dc:Source", "clip.mp4"},
                               {"XMP-framelux:FramePositionMs", {}},
                               {"XMP-framelux:FrameNumber", {}},
                               {"ExifIFD:DateTimeOriginal", {}},
                               {"XMP-exif:DateTimeOriginal", {}}};
        }
    }
    // Every field, read back by exiftool; the pictures' pixels are those saved without them.
    void originReadsBack() {
        QFETCH(QString, name);
        QFETCH(media::StillOrigin, origin);
        QFETCH(QVariantMap, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(name);
        const QImage picture = gradient();
        media::saveSnapshot(path, picture, QStringLiteral("/films/holiday/clip.mp4"), origin);
        const QJsonObject tags = fixtures::stillTags(path);
        QVERIFY(!tags.isEmpty());
        const QString program = programAndVersion();
        QVERIFY(!program.isEmpty());
        const bool jpeg = name.endsWith(QLatin1String(".jpg"));
        QCOMPARE(tags.value(QLatin1String("XMP-xmp:CreatorTool")).toString(), program);
        QCOMPARE(tags.value(QLatin1String("IFD0:Software")).toString(), jpeg ? program : QString());
        for (auto tag = expected.cbegin(); tag != expected.cend(); ++tag) {
            if (tag.value().isNull()) {
                QVERIFY2(!tags.contains(tag.key()), qPrintable(tag.key()));
            } else {
                QCOMPARE(tags.value(tag.key()).toVariant().toString(), tag.value().toString());
            }
        }
        // No EXIF in a PNG: what its EXIF chunk holds is read by few.
        if (!jpeg) {
            for (const QString& key : tags.keys()) {
                QVERIFY2(!key.startsWith(QLatin1String("IFD0:")) &&
                             !key.startsWith(QLatin1String("ExifIFD:")),
                         qPrintable(key));
            }
        }
        const QByteArray plain = jpeg ? media::encodeJpeg(picture) : media::encodePng(picture);
        QCOMPARE(QImage::fromData(readFile(path)).convertToFormat(QImage::Format_RGB32),
                 QImage::fromData(plain).convertToFormat(QImage::Format_RGB32));
    }

    void unreadableBytesStayAsTheyWere_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addRow("not a picture") << QByteArray("not a picture at all");
        // A JPEG whose first segment claims more bytes than there are: exiv2 throws on it.
        QTest::addRow("a JPEG cut in its header") << QByteArray("\xff\xd8\xff\xe1\x7f\xf0"
                                                                "Exif\0\0MM\0*\0\0\0\x08",
                                                                20);
    }
    // What exiv2 cannot read keeps its bytes, and a still is saved all the same.
    void unreadableBytesStayAsTheyWere() {
        QFETCH(QByteArray, bytes);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("saved without its origin")));
        const media::StillOrigin origin{media::StillOrigin::Frame{40'000'000, 1, true},
                                        utc("2024-05-01T10:20:30Z")};
        QCOMPARE(media::withStillMetadata(bytes, QStringLiteral("clip.mp4"), origin), bytes);
    }
};

QTEST_GUILESS_MAIN(TestStillMetadata)
#include "tst_stillmetadata.moc"
