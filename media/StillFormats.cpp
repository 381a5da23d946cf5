/*
 * Turns a picture into the bytes of a still and hands them to the file writer. The path's
 * extension picks the encoder from one table, which also tells whether 16 bits a component are
 * kept, so the two answers agree. Encoding and metadata are finished in memory before the writer
 * is called, so a picture that cannot be encoded never reaches it.
 */
#include "JpegEncoder.h"
#include "PngEncoder.h"
#include "SnapshotFile.h"
#include "SnapshotSaving.h"
#include "StillMetadata.h"

#include <QFileInfo>

#include <array>
#include <stdexcept>
#include <string_view>

namespace media {

namespace {

struct StillFormat {
    std::string_view extension; // lower case, without the dot
    QByteArray (*encode)(const QImage& picture);
    bool sixteenBits = false; // keeps 16 bits a component
};

QByteArray jpeg(const QImage& picture) {
    return encodeJpeg(picture);
}

// The formats a still is written in, by the extension of its name; the first is the one for
// any other name.
constexpr std::array kStillFormats{
    StillFormat{"jpg", &jpeg},
    StillFormat{"jpeg", &jpeg},
    StillFormat{"png", &encodePng, true},
};

// The suffix follows the last dot: "a.b.PNG" gives "png", while "still" gives an empty one and
// falls back to JPEG.
const StillFormat& formatFor(const QString& path) {
    const QString extension = QFileInfo(path).suffix().toLower();
    for (const StillFormat& format : kStillFormats) {
        if (extension == QLatin1String(format.extension.data(),
                                       static_cast<qsizetype>(format.extension.size()))) {
            return format;
        }
    }
    return kStillFormats.front();
}

} // namespace

bool stillKeepsFilmDepth(const QString& path) {
    return formatFor(path).sixteenBits;
}

namespace {

QByteArray stillBytes(const QString& path, const QImage& picture, const QString& film,
                      const StillOrigin& origin) {
    if (picture.isNull()) {
        throw saveError(path, {SaveFailure::NoPicture});
    }
    QByteArray bytes;
    try {
        bytes = formatFor(path).encode(picture);
    } catch (const std::runtime_error& error) { // the encoders' own errors
        throw saveError(path, {SaveFailure::NotEncoded, 0, error.what()});
    }
    // Metadata that cannot be added does not fail the save: the encoded bytes come back unchanged.
    return withStillMetadata(bytes, film, origin);
}

} // namespace

void saveSnapshot(const QString& path, const QImage& picture, const QString& film,
                  const StillOrigin& origin) {
    writeSnapshotFile(path, stillBytes(path, picture, film, origin), film);
}

QString saveSnapshotUnderFreeName(const std::function<QString(int)>& nameAt, const QImage& picture,
                                  const QString& film, const StillOrigin& origin) {
    // Encoded once, by the first name's extension, so nameAt must give the same format for every
    // number.
    const QByteArray bytes = stillBytes(nameAt(1), picture, film, origin);
    // Ends only with a written file or an exception; false from the writer moves on to the next
    // number.
    for (int attempt = 1;; ++attempt) {
        const QString path = nameAt(attempt);
        if (writeSnapshotFile(path, bytes, film, TemporaryFile::Unnamed, Existing::Keep)) {
            return path;
        }
    }
}

} // namespace media
