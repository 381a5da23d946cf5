#include "SnapshotFile.h"

#include <QFile>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace media {

namespace {

// A file descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    // Closing reports the last write errors of some file systems.
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

// Writes from `offset` on; how many bytes reached the file, all of them unless a write failed.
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

bool readAllAt(int fd, char* data, qsizetype size, off_t offset) {
    qsizetype done = 0;
    while (done < size) {
        const ssize_t read =
            ::pread(fd, data + done, static_cast<size_t>(size - done), offset + done);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return false;
        }
        done += read;
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The file's owner has said it is not to change: no one may write it (as `chmod a-w` leaves
// it), or we may not. A folder we may write would still let a rename replace it; and root
// passes every access check, hence the look at the mode bits.
bool writeProtected(const std::string& path, const struct stat& status) {
    return (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
           ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
}

// The new file a replace writes first: ".<name>.<hex>.part" beside the target.
std::string partName(const std::string& name, quint32 tag) {
    return "." + name + "." + QByteArray::number(tag, 16).toStdString() + ".part";
}

bool isPartOf(const std::string& entry, const std::string& name) {
    const std::string head = "." + name + ".";
    const std::string tail = ".part";
    if (entry.size() <= head.size() + tail.size() || entry.compare(0, head.size(), head) != 0 ||
        entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const auto tagBegin = entry.begin() + static_cast<std::ptrdiff_t>(head.size());
    const auto tagEnd = entry.end() - static_cast<std::ptrdiff_t>(tail.size());
    return tagEnd - tagBegin <= 8 && std::all_of(tagBegin, tagEnd, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Removes the parts earlier saves to this name left behind (the program was killed, or the
// machine stopped, between the part's first byte and its rename). A writer holds a lock on
// its part while it writes it, so a part whose lock we can take has no writer any more.
void removeLeftParts(const std::string& folder, const std::string& name) {
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), &::closedir);
    if (!entries) {
        return;
    }
    const int folderFd = ::dirfd(entries.get());
    while (const dirent* entry = ::readdir(entries.get())) {
        if (!isPartOf(entry->d_name, name)) {
            continue;
        }
        constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = ::openat(folderFd, entry->d_name, O_RDONLY | kFlags);
        if (fd < 0 && errno == EACCES) {
            fd = ::openat(folderFd, entry->d_name, O_WRONLY | kFlags);
        }
        const Descriptor part(fd);
        struct stat opened {};
        struct stat named {};
        if (part.get() < 0 || ::fstat(part.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            ::flock(part.get(), LOCK_EX | LOCK_NB) != 0 ||
            ::fstatat(folderFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
            continue;
        }
        ::unlinkat(folderFd, entry->d_name, 0);
    }
}

// In place: the file keeps its inode, and with it its other names, owner and mode. The room
// for the new bytes is reserved before the first of them is written, and the old bytes they
// cover are kept, so a failure (a full disk where the file system cannot reserve, a file size
// limit, an I/O error) puts the old still back. A kill while the new bytes are being written
// can still leave the new still's start over the old one's rest.
bool overwrite(const std::string& path, const QByteArray& bytes) {
    // Non-blocking, so a fifo put in the file's place since we looked cannot hang the open.
    Descriptor file(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const off_t oldSize = status.st_size;
    QByteArray kept(static_cast<qsizetype>(std::min<off_t>(oldSize, bytes.size())),
                    Qt::Uninitialized);
    if (!readAllAt(file.get(), kept.data(), kept.size(), 0)) {
        return false;
    }
    if (!bytes.isEmpty()) {
        int reserved = 0;
        while ((reserved = ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, bytes.size())) != 0 &&
               errno == EINTR) {
        }
        // A file system that cannot reserve leaves the kept bytes as the only guard.
        if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            // What a failed reservation took past the end is given back to the full disk.
            struct stat after {};
            if (::fstat(file.get(), &after) == 0 && after.st_blocks > status.st_blocks) {
                ::ftruncate(file.get(), oldSize);
            }
            return false;
        }
    }
    const qsizetype done = writeAt(file.get(), bytes.constData(), bytes.size(), 0);
    if (done != bytes.size() || ::fdatasync(file.get()) != 0) {
        writeAt(file.get(), kept.constData(), std::min(done, kept.size()), 0);
        ::ftruncate(file.get(), oldSize);
        ::fdatasync(file.get());
        return false;
    }
    return ::ftruncate(file.get(), bytes.size()) == 0 && ::fdatasync(file.get()) == 0 &&
           file.close();
}

// Through a new file in the same folder, renamed over the target once whole: the name shows
// the old still or the new one, never part of one. The new file gets the old one's mode
// and owner; empty when the owner cannot be kept (nothing was written then).
std::optional<bool> replace(const std::string& path, const struct stat* old,
                            const QByteArray& bytes) {
    const std::string folder = folderOf(path);
    const std::string name = nameOf(path);
    // A new file gets the usual mode less the umask, as any created file does.
    const mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0666;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = folder + "/" + partName(name, QRandomGenerator::global()->generate());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
        // Held while the part is written, so that no other save takes it for a left one (one
        // that does so after the close makes our rename fail, and the target stays as it was).
        // Taken already: another save did so in the instant since the part was made.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            fd = -1;
        }
    }
    Descriptor file(fd);
    if (file.get() < 0) {
        return false;
    }
    if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
        ::fchown(file.get(), old->st_uid, old->st_gid) != 0) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    const bool written = writeAt(file.get(), bytes.constData(), bytes.size(), 0) == bytes.size() &&
                         (old == nullptr || ::fchmod(file.get(), mode) == 0) &&
                         ::fdatasync(file.get()) == 0 && file.close() &&
                         ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        ::unlink(temporary.c_str());
    }
    return written;
}

} // namespace

bool writeSnapshotFile(const QString& path, const QByteArray& bytes) {
    const QByteArray localName = QFile::encodeName(path);
    if (localName.isEmpty()) {
        return false;
    }
    struct stat status {};
    if (::stat(localName.constData(), &status) != 0) {
        struct stat link {};
        // Nothing there yet (a link that leads nowhere is left alone).
        if (errno != ENOENT || ::lstat(localName.constData(), &link) == 0) {
            return false;
        }
        const std::string target = localName.toStdString();
        removeLeftParts(folderOf(target), nameOf(target));
        return replace(target, nullptr, bytes).value_or(false);
    }
    if (!S_ISREG(status.st_mode)) {
        return false;
    }
    // The file itself, wherever links lead: a link that the rename replaced would no longer
    // lead to the still.
    char resolved[PATH_MAX];
    if (::realpath(localName.constData(), resolved) == nullptr) {
        return false;
    }
    const std::string target(resolved);
    removeLeftParts(folderOf(target), nameOf(target));
    if (writeProtected(target, status)) {
        return false;
    }
    if (status.st_nlink == 1 && ::access(folderOf(target).c_str(), W_OK | X_OK) == 0) {
        if (const std::optional<bool> replaced = replace(target, &status, bytes)) {
            return *replaced;
        }
    }
    return overwrite(target, bytes);
}

} // namespace media
