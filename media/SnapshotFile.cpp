#include "SnapshotFile.h"

#include "SnapshotSaving.h"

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
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace media {

namespace {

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

// The name the new file of a replacing save has before its rename: short and taken from
// nothing of the target's, so that any name the system allows saves.
constexpr std::string_view kShortHead = ".framelux-";
constexpr std::string_view kShortTail = ".part";
constexpr std::size_t kTagDigits = 8;

std::string shortName(quint32 tag) {
    return std::string(kShortHead) +
           QByteArray::number(tag, 16).rightJustified(8, '0').toStdString() +
           std::string(kShortTail);
}

bool isHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A new file of a save that was killed: ours of any target in the folder, or the
// ".<name>.<hex>.part" of an earlier version's save to this name.
bool isLeftPart(std::string_view entry, const std::string& name) {
    if (entry.size() == kShortHead.size() + kTagDigits + kShortTail.size() &&
        entry.starts_with(kShortHead) && entry.ends_with(kShortTail)) {
        return isHex(entry.substr(kShortHead.size(), kTagDigits));
    }
    const std::string head = "." + name + ".";
    if (entry.size() <= head.size() + kShortTail.size() || !entry.starts_with(head) ||
        !entry.ends_with(kShortTail)) {
        return false;
    }
    const std::string_view tag =
        entry.substr(head.size(), entry.size() - head.size() - kShortTail.size());
    return tag.size() <= kTagDigits && isHex(tag);
}

// Removes the new files that killed saves left behind (the program was killed, or the
// machine stopped, between the file's name and its rename). A writer holds a lock on
// its part while it writes it, so a part whose lock we can take has no writer any more.
void removeLeftParts(const std::string& folder, const std::string& name) {
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), &::closedir);
    if (!entries) {
        return;
    }
    const int folderFd = ::dirfd(entries.get());
    while (const dirent* entry = ::readdir(entries.get())) {
        if (!isLeftPart(entry->d_name, name)) {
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

// A new file's name in the folder, removed when it goes unless kept: a failed save leaves
// nothing behind.
class NewName {
public:
    explicit NewName(int folder) : m_folder(folder) {}
    ~NewName() {
        if (!m_name.empty()) {
            ::unlinkat(m_folder, m_name.c_str(), 0);
        }
    }
    NewName(const NewName&) = delete;
    NewName& operator=(const NewName&) = delete;

    const std::string& get() const { return m_name; }
    void set(std::string name) { m_name = std::move(name); }
    void keep() { m_name.clear(); }

private:
    int m_folder;
    std::string m_name;
};

// The new file, unnamed: linked under a short name, now that it is whole and synced. Through
// /proc, as linking an unnamed file by its descriptor alone takes a capability.
int linkUnnamed(int fd, int folder, NewName& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = shortName(QRandomGenerator::global()->generate());
        int linked = ::linkat(AT_FDCWD, self.c_str(), folder, candidate.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT) { // no /proc here
            linked = ::linkat(fd, "", folder, candidate.c_str(), AT_EMPTY_PATH);
        }
        if (linked == 0) {
            name.set(candidate);
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

// The new file under a short random name from the start, where the file system has no
// unnamed files; locked while it is written, so that no other save takes it for a left one
// (one that does so in the instant before the lock makes our rename fail, and the target
// stays as it was).
int createNamed(int folder, mode_t mode, NewName& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = shortName(QRandomGenerator::global()->generate());
        const int fd = ::openat(folder, candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
        if (fd >= 0) {
            name.set(candidate);
            // Taken already: another save did so in the instant since the file was made.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                name.keep();
                ::close(fd);
                continue;
            }
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Through a new file in the same folder, renamed over the target once whole: the name shows
// the old still or the new one, never part of one. The new file gets the old one's mode
// and owner; `ownerKept` false when the owner cannot be kept (nothing was written then).
std::optional<Failure> replace(const std::string& path, const struct stat* old,
                               const QByteArray& bytes, TemporaryFile temporary, Existing existing,
                               bool& ownerKept) {
    ownerKept = true;
    const Descriptor folder(::open(folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return failureOf(errno, SaveFailure::FolderNotOpen);
    }
    // A new file gets the usual mode less the umask, as any created file does.
    const mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0666;
    NewName name(folder.get());
    int fd = -1;
    if (temporary == TemporaryFile::Unnamed) {
        fd = ::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // Held from the link to the rename, so that no other save takes it for a left one.
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
        } else if (errno != EOPNOTSUPP && errno != EISDIR) {
            return failureOf(errno, SaveFailure::FolderNotWritable);
        }
    }
    if (fd < 0) {
        fd = createNamed(folder.get(), mode, name);
        if (fd < 0) {
            return failureOf(errno, SaveFailure::FolderNotWritable);
        }
    }
    Descriptor file(fd);
    if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
        ::fchown(file.get(), old->st_uid, old->st_gid) != 0) {
        ownerKept = false;
        return std::nullopt;
    }
    if (writeAt(file.get(), bytes.constData(), bytes.size(), 0) != bytes.size() ||
        // fsync, not fdatasync: the owner and mode given above must reach the disk with the
        // bytes, or a power cut after the rename could leave the still with the wrong ones.
        (old != nullptr && ::fchmod(file.get(), mode) != 0) || ::fsync(file.get()) != 0) {
        return failureOf(errno, SaveFailure::FolderNotWritable);
    }
    if (name.get().empty()) {
        if (const int error = linkUnnamed(file.get(), folder.get(), name)) {
            return failureOf(error, SaveFailure::FolderNotWritable);
        }
    }
    const std::string target = nameOf(path);
    if (existing == Existing::Keep) {
        if (::renameat2(folder.get(), name.get().c_str(), folder.get(), target.c_str(),
                        RENAME_NOREPLACE) == 0) {
            name.keep();
        } else if (errno != EINVAL && errno != ENOSYS) {
            return errno == EEXIST ? Failure{SaveFailure::NameTaken}
                                   : failureOf(errno, SaveFailure::FolderNotWritable);
        } else if (::linkat(folder.get(), name.get().c_str(), folder.get(), target.c_str(), 0) !=
                   0) {
            // A file system that cannot rename so: a link, too, fails on a name taken. The
            // short name goes as the save ends.
            return errno == EEXIST ? Failure{SaveFailure::NameTaken}
                                   : failureOf(errno, SaveFailure::FolderNotWritable);
        }
    } else if (::renameat(folder.get(), name.get().c_str(), folder.get(), target.c_str()) != 0) {
        return failureOf(errno, SaveFailure::FolderNotWritable);
    } else {
        name.keep();
    }
    // The sync above has brought the still to the disk and reported what went wrong on the
    // way; the lock is held up to here.
    file.close();
    return std::nullopt;
}

} // namespace

bool writeSnapshotFile(const QString& path, const QByteArray& bytes, const QString& film,
                       TemporaryFile temporary, Existing existing) {
    const auto fail = [&path](const Failure& failure) {
        throw saveError(path, failure);
    };
    const QByteArray localName = QFile::encodeName(path);
    if (localName.isEmpty()) {
        fail({SaveFailure::FolderMissing});
    }
    bool ownerKept = true;
    struct stat status {};
    if (::stat(localName.constData(), &status) != 0) {
        const int error = errno;
        struct stat link {};
        if (error == ENOENT && ::lstat(localName.constData(), &link) == 0) {
            fail({SaveFailure::LinkLeadsNowhere}); // left alone
        }
        if (error != ENOENT) {
            fail(failureOf(error, SaveFailure::FolderNotOpen));
        }
        const std::string target = localName.toStdString();
        removeLeftParts(folderOf(target), nameOf(target));
        if (const auto failure = replace(target, nullptr, bytes, temporary, existing, ownerKept)) {
            if (failure->why == SaveFailure::NameTaken) {
                return false;
            }
            fail(*failure);
        }
        return true;
    }
    if (existing == Existing::Keep) {
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        fail({SaveFailure::NameIsFolder});
    }
    if (!S_ISREG(status.st_mode)) {
        fail({SaveFailure::NameIsDevice});
    }
    if (const auto inUse = fileInUse(status, film)) {
        fail({*inUse});
    }
    // The file itself, wherever links lead: a link that the rename replaced would no longer
    // lead to the still.
    char resolved[PATH_MAX];
    if (::realpath(localName.constData(), resolved) == nullptr) {
        fail(failureOf(errno, SaveFailure::FolderNotOpen));
    }
    const std::string target(resolved);
    removeLeftParts(folderOf(target), nameOf(target));
    if (writeProtected(target, status)) {
        fail({SaveFailure::WriteProtected});
    }
    // Our own permissions, as the writes will meet them (access() would ask for the real user's).
    if (status.st_nlink == 1 &&
        ::faccessat(AT_FDCWD, folderOf(target).c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
        const auto failure = replace(target, &status, bytes, temporary, existing, ownerKept);
        if (failure) {
            fail(*failure);
        }
        if (ownerKept) {
            return true;
        }
    }
    if (const auto failure = overwrite(target, bytes)) {
        fail(*failure);
    }
    return true;
}

void writeSnapshotFile(const QString& path, const QByteArray& bytes, const QString& film) {
    writeSnapshotFile(path, bytes, film, TemporaryFile::Unnamed);
}

} // namespace media
