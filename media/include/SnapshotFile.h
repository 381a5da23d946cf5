#pragma once

#include <QByteArray>
#include <QString>

namespace media {

// Writes a still's bytes, whatever its format, to the file at `path`, creating it or
// replacing what it held. A file of one name in a folder we may write is replaced through a
// new file renamed over it (never half a still), keeping its owner and mode; a file of several
// names (hard links), or one in a folder we may not write, is written in place. A link is
// followed to its file. Anything but a file (a folder, device, fifo or socket) is never
// written. False on failure.
bool writeSnapshotFile(const QString& path, const QByteArray& bytes);

} // namespace media
