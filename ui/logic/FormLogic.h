#pragma once

// The main window's text and arithmetic rules: pure functions of their arguments, so they
// need only Qt Core and are tested without a window.

#include <QChar>
#include <QString>

#include <cstdint>

// "Framelux (" + the name after the last path separator + ")".
QString FileCaption(const QString& path);
// The open dialog's filter: the films people have, then every file.
QString OpenFilter();
// The snapshot's file type: the extension it is proposed with, first of those its save
// dialog lists.
inline constexpr QLatin1String kSnapshotExtension("jpg");
// The save dialog's filter for the snapshot's file types: JPEG first, then PNG.
QString SnapshotFilter();
// The snapshot's proposal: the film's path with its extension replaced by the snapshot's;
// "<name> (still).jpg" where that would name the film itself.
QString SnapshotProposal(const QString& path);
// Elapsed time "%d:%2.2d:%2.2d" of a position in 100 ns ticks.
QString ElapsedText(std::int64_t ticks);

// The quick save's file name, in `folder`: the film's name without its extension and the frame's
// position, "clip 0-01-23.440.jpg"; the `attempt`th name when earlier ones are taken
// ("clip 0-01-23.440 (2).jpg" for the second).
QString QuickStillName(const QString& folder, const QString& film, std::int64_t positionMs,
                       int attempt);
// Panel 2's media information; the rate with two decimals and the given separator.
QString MediaInfoText(std::int32_t width, std::int32_t height, std::int32_t bitRate, double rate,
                      QChar decimalSeparator);
// 1 / frame time, or 0 when the division fails (0, NaN, overflow).
double FrameRate(double frameTime);
// "Lautstärke: <percent>%" of a volume against the reference, or "Lautstärke: -".
QString VolumeText(std::int32_t volume, std::int32_t reference);
