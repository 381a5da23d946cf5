#include "FormLogic.h"

#include <QDir>

#include <cmath>

namespace {

bool isPathSeparator(QChar c) {
    return c == QLatin1Char('/') || c == QDir::separator();
}

} // namespace

QString FileCaption(const QString& path) {
    qsizetype start = path.size();
    while (start > 0 && !isPathSeparator(path[start - 1]))
        --start;
    return QStringLiteral("Framelux (") + path.mid(start) + QLatin1Char(')');
}

QString OpenFilter() {
    // The first six are the types the entry always listed; the rest are what films come as today.
    return QStringLiteral("Video-Dateien|*.mpg;*.avi;*.asf;*.mov;*.mp2;*.mpeg;*.mp4;*.m4v;*.mkv;"
                          "*.webm;*.ts;*.mts;*.m2ts;*.ogv;*.flv;*.wmv;*.3gp|Alle Dateien|*.*");
}

QString SnapshotFilter() {
    return QStringLiteral("JPEG-Dateien|*.%1;*.jpeg|PNG-Dateien|*.png").arg(kSnapshotExtension);
}

QString SnapshotProposal(const QString& path) {
    // The search stops at the last path separator, so a dot in a folder name is never taken
    // for the file's extension.
    qsizetype end = path.size();
    for (qsizetype i = path.size() - 1; i >= 0 && !isPathSeparator(path[i]); --i) {
        if (path[i] == QLatin1Char('.')) {
            end = i;
            break;
        }
    }
    const QString proposal = path.left(end) + QLatin1Char('.') + kSnapshotExtension;
    // A film named like a still (a Motion JPEG "clip.jpg") is never proposed as its own still,
    // also where the file system ignores case.
    if (proposal.compare(path, Qt::CaseInsensitive) == 0)
        return path.left(end) + QStringLiteral(" (still).") + kSnapshotExtension;
    return proposal;
}

QString QuickStillName(const QString& folder, const QString& film, std::int64_t positionMs,
                       int attempt) {
    QString base = film.mid(film.lastIndexOf(QLatin1Char('/')) + 1);
    if (const qsizetype dot = base.lastIndexOf(QLatin1Char('.')); dot > 0)
        base.truncate(dot);
    // Colons are no friends of other systems' file names.
    const QString position = QString::asprintf(
        "%lld-%02lld-%02lld.%03lld", static_cast<long long>(positionMs / 3'600'000),
        static_cast<long long>(positionMs / 60'000 % 60),
        static_cast<long long>(positionMs / 1000 % 60), static_cast<long long>(positionMs % 1000));
    const QString number = attempt > 1 ? QStringLiteral(" (%1)").arg(attempt) : QString();
    return folder + QLatin1Char('/') + base + QLatin1Char(' ') + position + number +
           QLatin1Char('.') + kSnapshotExtension;
}

QString ElapsedText(std::int64_t ticks) {
    // Seconds truncate toward zero and are held in 32 bits, as the display always did.
    const auto s = static_cast<std::int32_t>(ticks / 10'000'000);
    const std::int32_t hours = s / 3600;
    const std::int32_t minutes = (s % 3600) / 60;
    const std::int32_t seconds = (s % 3600) % 60;
    return QString::asprintf("%d:%2.2d:%2.2d", hours, minutes, seconds);
}

QString MediaInfoText(std::int32_t width, std::int32_t height, std::int32_t bitRate, double rate,
                      QChar decimalSeparator) {
    QString rateText = QString::asprintf("%.2f", rate);
    rateText.replace(QLatin1Char('.'), decimalSeparator);
    return QString::asprintf("%dx%d %d ", width, height, bitRate) + rateText +
           QStringLiteral(" fps");
}

double FrameRate(double frameTime) {
    if (frameTime == 0.0 || std::isnan(frameTime))
        return 0.0;
    const double rate = 1.0 / frameTime;
    return std::isfinite(rate) ? rate : 0.0;
}

QString VolumeText(std::int32_t volume, std::int32_t reference) {
    const QString prefix = QStringLiteral("Lautstärke: ");
    if (reference == 0)
        return prefix + QLatin1Char('-');
    // Extended precision, the quotient first, halves to even (the default rounding mode).
    const long double percentage = volume * (100.0L / reference);
    if (!std::isfinite(percentage))
        return prefix + QLatin1Char('-');
    const long double rounded = std::nearbyint(percentage);
    constexpr long double kLimit = 9223372036854775808.0L; // 2^63
    if (rounded >= kLimit || rounded < -kLimit)
        return prefix + QLatin1Char('-');
    return prefix + QString::number(static_cast<qint64>(rounded)) + QLatin1Char('%');
}
