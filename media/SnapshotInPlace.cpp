#include "SnapshotSaving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace media {

namespace {

bool readAllAt(int fd, char* data, qsizetype size, off_t offset) {
    qsizetype done = 0;
    while (done < size) {
        const ssize_t read =
            ::pread(fd, data + done, static_cast<size_t>(size - done), offset + done);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            if (read == 0) {
                errno = EIO; // shorter than it said: cut by someone else meanwhile
            }
            return false;
        }
        done += read;
    }
    return true;
}

} // namespace

qsizetype writeAt(int fd, const char* data, qsizetype size, off_t offset) {
    qsizetype done = 0;
    while (done < size) {
        const ssize_t written =
            ::pwrite(fd, data + done, static_cast<size_t>(size - done), offset + done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            break;
        }
        done += written;
    }
    return done;
}

// In place: the file keeps its inode, and with it its other names, owner and mode. The room
// for the new bytes is reserved before the first of them is written, and the old bytes they
// cover are kept, so a failure (a full disk where the file system cannot reserve, a file size
// limit, an I/O error) puts the old still back. A kill while the new bytes are being written
// can still leave the new still's start over the old one's rest.
std::optional<Failure> overwrite(const std::string& path, const QByteArray& bytes) {
    // Non-blocking, so a fifo put in the file's place since we looked cannot hang the open.
    Descriptor file(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int error = errno;
        return failureOf(error, ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0
                                    ? SaveFailure::Unreadable
                                    : SaveFailure::WriteProtected);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return failureOf(errno, SaveFailure::WriteProtected);
    }
    if (!S_ISREG(status.st_mode)) {
        return Failure{SaveFailure::NameIsDevice};
    }
    const off_t oldSize = status.st_size;
    QByteArray kept(static_cast<qsizetype>(std::min<off_t>(oldSize, bytes.size())),
                    Qt::Uninitialized);
    if (!readAllAt(file.get(), kept.data(), kept.size(), 0)) {
        return failureOf(errno, SaveFailure::Unreadable);
    }
    if (!bytes.isEmpty()) {
        int reserved = 0;
        while ((reserved = ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, bytes.size())) != 0 &&
               errno == EINTR) {
        }
        // A file system that cannot reserve leaves the kept bytes as the only guard.
        if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            const int error = errno;
            // What a failed reservation took past the end is given back to the full disk.
            struct stat after {};
            if (::fstat(file.get(), &after) == 0 && after.st_blocks > status.st_blocks &&
                ::ftruncate(file.get(), oldSize) != 0) {
                qWarning("Framelux: the space a failed save reserved could not be given back");
            }
            return failureOf(error, SaveFailure::WriteProtected);
        }
    }
    const qsizetype done = writeAt(file.get(), bytes.constData(), bytes.size(), 0);
    if (done != bytes.size() || ::fdatasync(file.get()) != 0) {
        const int error = errno;
        // The old still back, whole: its bytes, then its length. Each step that fails leaves
        // the next one still worth doing.
        const bool restored = writeAt(file.get(), kept.constData(), std::min(done, kept.size()),
                                      0) == std::min(done, kept.size()) &&
                              ::ftruncate(file.get(), oldSize) == 0 && ::fdatasync(file.get()) == 0;
        if (!restored) {
            qWarning("Framelux: a failed save could not put the old still back whole");
        }
        return failureOf(error, SaveFailure::WriteProtected);
    }
    if (::ftruncate(file.get(), bytes.size()) != 0 || ::fdatasync(file.get()) != 0 ||
        !file.close()) {
        return failureOf(errno, SaveFailure::WriteProtected);
    }
    return std::nullopt;
}

} // namespace media
