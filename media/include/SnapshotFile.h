#pragma once

#include <QByteArray>
#include <QString>

namespace media {

// Writes a still's bytes, whatever its format, to the file at `path`, creating it or
// replacing what it held. A file of one name in a folder we may write is replaced through a
// new file renamed over it (never half a still), keeping its owner and mode; a file of several
// names (hard links), or one in a folder we may not write, is written in place, with its room
// reserved first and its old bytes put back when a write fails. A link is followed to its
// file. A write-protected file (no write permission for anyone, or none for us: root too) and
// anything but a file (a folder, device, fifo or socket) are never written. The new files
// that saves to this name left behind when killed are removed. False on failure.
bool writeSnapshotFile(const QString& path, const QByteArray& bytes);

} // namespace media
