/*
 * Turns what went wrong with saving a still into the error the user reads, and finds out whether
 * the target is a file already in use. A system error number first becomes a Failure in failureOf,
 * which keeps the number only when no listed reason fits. saveError then looks the reason up in
 * the table and builds an EngineError from that row's code and words. fileInUse stands apart from
 * this path: it only reads file status, and its answer is a reason the caller can wrap in a
 * Failure.
 */
#include "EngineErrorCodes.h"
#include "SnapshotSaving.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace media {

namespace {

// One row of the table, found by its reason; a reason without a row would get the code of the last
// row and no words.
struct FailureText {
    SaveFailure why;
    ErrorDomain domain;
    // Means something only together with the domain: a GStreamer resource or library error number,
    // or one of OwnError's.
    std::uint8_t code;
    // Ends the sentence begun in saveError after a colon, hence the small first letter and no full
    // stop.
    std::string_view text;
};

// What the box says for each failure, and the code it quotes.
constexpr std::array kFailures{
    FailureText{SaveFailure::WriteProtected, ErrorDomain::Resource,
                GST_RESOURCE_ERROR_NOT_AUTHORIZED, "the file is write-protected"},
    FailureText{SaveFailure::Unreadable, ErrorDomain::Resource, GST_RESOURCE_ERROR_NOT_AUTHORIZED,
                "you may write the file but not read it, and it can only be saved in place"},
    FailureText{SaveFailure::FolderNotWritable, ErrorDomain::Resource,
                GST_RESOURCE_ERROR_NOT_AUTHORIZED, "you have no permission to write in its folder"},
    FailureText{SaveFailure::FolderNotOpen, ErrorDomain::Resource,
                GST_RESOURCE_ERROR_NOT_AUTHORIZED, "you have no permission to open its folder"},
    FailureText{SaveFailure::FolderMissing, ErrorDomain::Resource, GST_RESOURCE_ERROR_NOT_FOUND,
                "its folder does not exist"},
    FailureText{SaveFailure::LinkLeadsNowhere, ErrorDomain::Resource, GST_RESOURCE_ERROR_NOT_FOUND,
                "the name is a link that leads nowhere"},
    FailureText{SaveFailure::NameIsFolder, ErrorDomain::Engine, OwnError::NotAFile,
                "a folder has that name"},
    FailureText{SaveFailure::NameIsDevice, ErrorDomain::Engine, OwnError::NotAFile,
                "a device, fifo or socket has that name"},
    FailureText{SaveFailure::NameTooLong, ErrorDomain::Resource, GST_RESOURCE_ERROR_OPEN_WRITE,
                "the name is too long"},
    FailureText{SaveFailure::DiskFull, ErrorDomain::Resource, GST_RESOURCE_ERROR_NO_SPACE_LEFT,
                "the disk is full"},
    FailureText{SaveFailure::QuotaFull, ErrorDomain::Resource, GST_RESOURCE_ERROR_NO_SPACE_LEFT,
                "your disk quota is used up"},
    FailureText{SaveFailure::TooLarge, ErrorDomain::Resource, GST_RESOURCE_ERROR_WRITE,
                "the file would be larger than the system allows"},
    FailureText{SaveFailure::ReadOnlyDisk, ErrorDomain::Resource, GST_RESOURCE_ERROR_OPEN_WRITE,
                "the disk is read-only"},
    FailureText{SaveFailure::FilmBeingPlayed, ErrorDomain::Resource, GST_RESOURCE_ERROR_BUSY,
                "it is the film being played"},
    FailureText{SaveFailure::FileOpen, ErrorDomain::Resource, GST_RESOURCE_ERROR_BUSY,
                "Framelux has that file open"},
    FailureText{SaveFailure::NoPicture, ErrorDomain::Engine, OwnError::NoVideo,
                "the film has no picture"},
    FailureText{SaveFailure::NotEncoded, ErrorDomain::Library, GST_LIBRARY_ERROR_ENCODE,
                "the picture could not be encoded"},
    FailureText{SaveFailure::NameTaken, ErrorDomain::Resource, GST_RESOURCE_ERROR_OPEN_WRITE,
                "a file of that name was made meanwhile, and was kept"},
    FailureText{SaveFailure::Other, ErrorDomain::Resource, GST_RESOURCE_ERROR_WRITE, ""},
};

// An inode number is unique only within its file system, so the device must match too. Two hard
// links to one file count as the same, whatever their names.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

// The caller says what a refusal means, since the number alone cannot: EACCES on opening the
// folder is FolderNotOpen, but on creating a file in it FolderNotWritable.
Failure failureOf(int error, SaveFailure denied) {
    switch (error) {
    case EACCES:
    case EPERM:
        return {denied};
    case ENOENT:
    // ENOTDIR comes when a part of the path before the name is not a folder, as in "a.png/b.png"
    // where a.png is a plain file.
    case ENOTDIR:
        return {SaveFailure::FolderMissing};
    case EISDIR:
        return {SaveFailure::NameIsFolder};
    case ENAMETOOLONG:
        return {SaveFailure::NameTooLong};
    case ENOSPC:
        return {SaveFailure::DiskFull};
    case EDQUOT:
        return {SaveFailure::QuotaFull};
    case EFBIG:
        return {SaveFailure::TooLarge};
    case EROFS:
        return {SaveFailure::ReadOnlyDisk};
    default:
        // The one case that carries the number on, as saveError needs it for the system's own
        // words.
        return {SaveFailure::Other, error};
    }
}

EngineError saveError(const QString& path, const Failure& failure) {
    // Starts at the fallback, so the row for Other has to stay last in the table.
    const FailureText* row = &kFailures.back();
    for (const FailureText& entry : kFailures) {
        if (entry.why == failure.why) {
            row = &entry;
        }
    }
    QString reason = QString::fromUtf8(row->text.data(), static_cast<qsizetype>(row->text.size()));
    if (failure.why == SaveFailure::Other) {
        reason = QStringLiteral("the system reports \"%1\"").arg(qt_error_string(failure.error));
    } else if (!failure.detail.empty()) {
        reason += QStringLiteral(" (%1)").arg(QString::fromStdString(failure.detail));
    }
    // Both values go in with one call: chained calls would take a "%2" within the path for a
    // placeholder.
    return EngineError(
        errorCode(row->domain, row->code),
        QStringLiteral("The still could not be saved as \"%1\": %2").arg(path, reason));
}

// Asked before a save touches an existing file. The film is compared first, so that it is named as
// such even when a descriptor of this process holds it as well.
std::optional<SaveFailure> fileInUse(const struct stat& file, const QString& film) {
    struct stat status {};
    if (!film.isEmpty() && ::stat(QFile::encodeName(film).constData(), &status) == 0 &&
        sameFile(status, file)) {
        return SaveFailure::FilmBeingPlayed;
    }
    // Every file this process holds open, wherever it was opened (the engine's reader of the
    // film among them, whatever name it was opened by).
    const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), &::closedir);
    if (!descriptors) {
        return std::nullopt;
    }
    const int listFd = ::dirfd(descriptors.get());
    while (const dirent* entry = ::readdir(descriptors.get())) {
        // Passes over "." and "..", and the descriptor that this listing itself has open.
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == listFd) {
            continue;
        }
        // With no flags the entry's link is followed to the open file itself, so a file renamed
        // since it was opened still matches. Pipes, sockets and devices are left out, and a
        // descriptor that cannot be examined is skipped.
        if (::fstatat(listFd, entry->d_name, &status, 0) == 0 && S_ISREG(status.st_mode) &&
            sameFile(status, file)) {
            return SaveFailure::FileOpen;
        }
    }
    return std::nullopt;
}

} // namespace media
