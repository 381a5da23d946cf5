#pragma once

#include "StillOrigin.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>

namespace media {

// Writes a still's bytes, whatever its format, to the file at `path`, creating it or
// replacing what it held. A file of one name in a folder we may write is replaced through a
// new file renamed over it (never half a still), keeping its owner and mode; that new file
// is unnamed until it is whole and synced, so any name the system allows saves and a kill
// leaves nothing to see. A file of several names (hard links), or one in a folder we may not
// write, is written in place, with its room reserved first and its old bytes put back when a
// write fails. A link is followed to its file. Never written: a write-protected file (no
// write permission for anyone, or none for us: root too), anything but a file (a folder,
// device, fifo or socket), the `film` being played and any file this process holds open.
// The new files that killed saves in the folder left behind are removed.
// Throws EngineError naming the file and the reason in plain words when it wrote nothing.
void writeSnapshotFile(const QString& path, const QByteArray& bytes, const QString& film = {});

// The picture as a still in the format its name's extension names: PNG for ".png", JPEG
// (quality 90, 4:2:0) for ".jpg", ".jpeg" and any other name. Written as writeSnapshotFile()
// writes. No picture (a film without video) writes nothing and throws, as a failed write does.
// A picture of 16 bits a component (QImage::Format_RGBX64) is written as a 16-bit PNG.
// The still says where it came from: the film's name (not its folder), the `origin`, and the
// program that saved it, in XMP and, in a JPEG, EXIF (StillMetadata.h); a still that cannot
// take them is saved without them.
void saveSnapshot(const QString& path, const QImage& picture, const QString& film,
                  const StillOrigin& origin = {});

// As saveSnapshot(), under the first of nameAt(1), nameAt(2), … that names no file (all of one
// format): the name is taken in the same step as the still is linked in, so a file another
// program makes in between is never replaced. The path written.
QString saveSnapshotUnderFreeName(const std::function<QString(int)>& nameAt, const QImage& picture,
                                  const QString& film, const StillOrigin& origin = {});

// Whether the still's format keeps more than 8 bits a component (PNG does, JPEG not).
bool stillKeepsFilmDepth(const QString& path);

} // namespace media
