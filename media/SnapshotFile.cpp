#include "SnapshotFile.h"

#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

// In place: the file keeps its inode, and with it its other names, owner and mode. The old
// bytes are overwritten from the start and cut to the new length.
bool overwrite(const std::string& path, const QByteArray& bytes) {
    // Non-blocking, so a fifo put in the file's place since we looked cannot hang the open.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    return writeAll(file.get(), bytes) && ::ftruncate(file.get(), bytes.size()) == 0 &&
           file.close();
}

// Through a new file in the same folder, renamed over the target once whole: the name shows
// the old still or the new one, never part of one. The new file gets the old one's mode
// and owner; empty when the owner cannot be kept (nothing was written then).
std::optional<bool> replace(const std::string& path, const struct stat* old,
                            const QByteArray& bytes) {
    const std::string folder = folderOf(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    // A new file gets the usual mode less the umask, as any created file does.
    const mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0666;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = folder + "/." + name + "." +
                    QByteArray::number(QRandomGenerator::global()->generate(), 16).toStdString() +
                    ".part";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return false;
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
    const bool written = writeAll(file.get(), bytes) &&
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
        return errno == ENOENT && ::lstat(localName.constData(), &link) != 0 &&
               replace(localName.toStdString(), nullptr, bytes).value_or(false);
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
    if (status.st_nlink == 1 && ::access(folderOf(target).c_str(), W_OK | X_OK) == 0) {
        if (const std::optional<bool> replaced = replace(target, &status, bytes)) {
            return *replaced;
        }
    }
    return overwrite(target, bytes);
}

} // namespace media
