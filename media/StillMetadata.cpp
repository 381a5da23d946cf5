#include "StillMetadata.h"

#include "Logging.h"

#include <exiv2/exiv2.hpp>

#include <QDateTime>
#include <QFileInfo>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace media {

namespace {

// Our own XMP fields, for what no common schema holds: the frame's place in its film.
constexpr const char* kNamespace = "https://framelux.github.io/ns/still/1.0/";
constexpr const char* kPrefix = "framelux";

std::string text(const QString& value) {
    return value.toStdString();
}

// "0:00:02.000": hours, minutes, seconds and milliseconds, as the quick save's names count.
QString clock(std::int64_t ms) {
    return QStringLiteral("%1:%2:%3.%4")
        .arg(ms / 3'600'000)
        .arg(ms / 60'000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// What the still says, in words and values, whatever the format carries it in.
struct Description {
    QString software = QStringLiteral(FRAMELUX_SOFTWARE);
    QString film;                   // the file name alone; empty without a film
    std::optional<std::int64_t> ms; // the frame's position
    std::optional<std::int64_t> number;
    bool exactNumber = false;
    std::optional<QDateTime> taken; // UTC: the film's making plus the frame's position
};

Description describe(const QString& film, const StillOrigin& origin) {
    Description described;
    described.film = QFileInfo(film).fileName();
    if (origin.frame) {
        described.ms = origin.frame->startNs / 1'000'000;
        described.number = origin.frame->number;
        described.exactNumber = origin.frame->exactNumber;
    }
    // A frame whose place is unknown has no moment of its own.
    if (origin.filmMade && origin.filmMade->isValid() && described.ms) {
        described.taken = origin.filmMade->toUTC().addMSecs(*described.ms);
    }
    return described;
}

// The frame in a sentence, for viewers that show EXIF's caption: "Frame 50 of clip.mp4 at
// 0:00:02.000".
QString caption(const Description& described) {
    QString frame = QStringLiteral("Frame");
    if (described.number) {
        frame += described.exactNumber ? QStringLiteral(" %1").arg(*described.number)
                                       : QStringLiteral(" about %1").arg(*described.number);
    }
    if (!described.film.isEmpty()) {
        frame += QStringLiteral(" of %1").arg(described.film);
    }
    if (described.ms) {
        frame += QStringLiteral(" at %1").arg(clock(*described.ms));
    }
    return frame;
}

// EXIF has no zone in its times: the time is written in UTC and OffsetTimeOriginal (EXIF 2.31)
// says so. The film does not say where it was made, so no local time would be true of it.
void addExif(Exiv2::ExifData& exif, const Description& described) {
    exif["Exif.Image.Software"] = text(described.software);
    if (!described.film.isEmpty()) {
        // "The name of the document from which this image was scanned": the film's.
        exif["Exif.Image.DocumentName"] = text(described.film);
    }
    if (described.ms) {
        exif["Exif.Image.ImageDescription"] = text(caption(described));
    }
    if (described.taken) {
        exif["Exif.Photo.DateTimeOriginal"] =
            text(described.taken->toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")));
        exif["Exif.Photo.SubSecTimeOriginal"] =
            text(described.taken->toString(QStringLiteral("zzz")));
        exif["Exif.Photo.OffsetTimeOriginal"] = "+00:00";
    }
}

void addXmp(Exiv2::XmpData& xmp, const Description& described) {
    Exiv2::XmpProperties::registerNs(kNamespace, kPrefix);
    xmp["Xmp.xmp.CreatorTool"] = text(described.software);
    if (!described.film.isEmpty()) {
        // dc:source, "a related resource from which the described resource is derived".
        xmp["Xmp.dc.source"] = text(described.film);
    }
    if (described.ms) {
        xmp["Xmp.framelux.FramePositionMs"] = text(QString::number(*described.ms));
    }
    // An estimated number under a name of its own, so that no reader takes it for the frame's.
    if (described.number) {
        xmp[described.exactNumber ? "Xmp.framelux.FrameNumber"
                                  : "Xmp.framelux.FrameNumberEstimate"] =
            text(QString::number(*described.number));
    }
    if (described.taken) {
        const std::string when =
            text(described.taken->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz+00:00")));
        xmp["Xmp.exif.DateTimeOriginal"] = when;
        xmp["Xmp.photoshop.DateCreated"] = when;
    }
}

// The image's bytes in memory, as writeMetadata() left them.
QByteArray bytesOf(Exiv2::BasicIo& io) {
    if (io.open() != 0) {
        throw std::runtime_error("the still's bytes cannot be read back");
    }
    QByteArray bytes(static_cast<qsizetype>(io.size()), Qt::Uninitialized);
    const long read =
        io.read(reinterpret_cast<Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    io.close();
    if (read != static_cast<long>(bytes.size())) {
        throw std::runtime_error("the still's bytes were not read back whole");
    }
    return bytes;
}

} // namespace

QByteArray withStillMetadata(const QByteArray& encoded, const QString& film,
                             const StillOrigin& origin) {
    try {
        const auto* data = reinterpret_cast<const Exiv2::byte*>(encoded.constData());
        const auto size = static_cast<long>(encoded.size());
        const int type = Exiv2::ImageFactory::getType(data, size);
        if (type != Exiv2::ImageType::jpeg && type != Exiv2::ImageType::png) {
            qCWarning(lcEngine) << "a still of an unknown kind is saved without its origin";
            return encoded;
        }
        const Description described = describe(film, origin);
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(data, size);
        image->readMetadata();
        if (type == Exiv2::ImageType::jpeg) {
            addExif(image->exifData(), described);
        }
        addXmp(image->xmpData(), described);
        image->writeMetadata();
        return bytesOf(image->io());
    } catch (const std::exception& error) {
        qCWarning(lcEngine) << "the still is saved without its origin:" << error.what();
        return encoded;
    }
}

} // namespace media
