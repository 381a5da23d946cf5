#pragma once

// Private to the engine: what a saved still says of where it came from.

#include "StillOrigin.h"

#include <QByteArray>
#include <QString>

namespace media {

// The still's encoded bytes with its origin added, through exiv2: the film's file name (never
// its folder), the frame's position and number, the program's name and version, and, where the
// film's container says when it was made, that time plus the frame's position as the moment
// the picture was taken. A JPEG gets EXIF and XMP, a PNG XMP (no EXIF chunk there is read
// widely). The namespace and fields are listed in the README.
// Bytes exiv2 cannot take come back as they were, with a warning: a still without its origin
// is better than no still.
QByteArray withStillMetadata(const QByteArray& encoded, const QString& film,
                             const StillOrigin& origin);

} // namespace media
