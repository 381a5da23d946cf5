#include "EngineError.h"
#include "JpegEncoder.h"
#include "SnapshotFile.h"
#include "SnapshotSaving.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

namespace {

// What the chosen name is before the snapshot is written to it.
enum class Target {
    Nothing,
    NewFileInReadOnlyFolder,
    MissingFolder,
    LinkToNowhere,
    File,
    FileOfAnotherOwner,
    LinkToFile,
    FileOfTwoNames,
    FileInReadOnlyFolder,
    ProtectedFile,
    ProtectedFileOfTwoNames,
    LinkToProtectedFile,
    UnreadableFileInReadOnlyFolder,
    FileHeldOpen, // by this process
    LinkToFilm,   // the film being played, not held open
    Folder,
    Fifo,
    Socket,
    DeviceNode,
};

using media::TemporaryFile;

// What a save that wrote nothing says: the box's text after the file's name.
QString failure(const QString& path, const char* reason) {
    return QStringLiteral("The still could not be saved as \"%1\": %2.")
        .arg(path, QLatin1String(reason));
}

// Saves as the program does; the error box's text, empty when it saved.
QString save(const QString& path, const QByteArray& bytes, const QString& film = {},
             TemporaryFile temporary = TemporaryFile::Unnamed) {
    try {
        media::writeSnapshotFile(path, bytes, film, temporary);
    } catch (const media::EngineError& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

bool hasUnnamedFiles(const QString& folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray local(const QString& path) {
    return QFile::encodeName(path);
}

struct stat statusOf(const QString& path, bool followLink) {
    struct stat status {};
    const int result = followLink ? ::stat(local(path).constData(), &status)
                                  : ::lstat(local(path).constData(), &status);
    if (result != 0) {
        status = {};
    }
    return status;
}

// Owner of an extra descriptor (the listening socket) or nothing.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// What goes wrong while a save writes, and where.
enum class Trouble {
    SizeLimitAtFirstByte, // writes fail (EFBIG) from the first byte on
    SizeLimitPastOldSize, // writes fail past the old still's length, where a full disk fails
    FullDisk,             // a file system of its own with no room left
    FullDiskBeforeEnd,    // ... with room for a part of the new still
    KillAtFirstByte,      // the process is killed as it writes its first byte
    KillMidWrite,         // ... half way through the new still
};

bool isKill(Trouble trouble) {
    return trouble == Trouble::KillAtFirstByte || trouble == Trouble::KillMidWrite;
}

bool isFullDisk(Trouble trouble) {
    return trouble == Trouble::FullDisk || trouble == Trouble::FullDiskBeforeEnd;
}

// A time the old still's file carries, so that any write to it shows.
constexpr qint64 kOldTime = 1'000'000'000LL * 1'000'000'000LL;

QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                  QDir::NoDotAndDotDot);
}

qint64 modifiedOf(const QString& path) {
    const struct stat status = statusOf(path, true);
    return qint64(status.st_mtim.tv_sec) * 1'000'000'000LL + status.st_mtim.tv_nsec;
}

// The stills: a small old one, and a new one of some tens of kilobytes (noise compresses
// badly), so that a write can fail part way.
QByteArray oldStill() {
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    return media::encodeJpeg(picture);
}

QByteArray newStill() {
    QImage picture(192, 192, QImage::Format_RGB32);
    QRandomGenerator noise(21);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            picture.setPixel(x, y, noise.generate() | 0xff000000u);
        }
    }
    return media::encodeJpeg(picture);
}

// ---- In a child process: it may lose its permissions, mount a file system or be killed ----

void send(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written <= 0) {
            return;
        }
        done += written;
    }
}

bool writeTo(const char* path, const QByteArray& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool done = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

// A small file system of our own over the folder, seen only by this process: a mount
// namespace, and for an ordinary user a user namespace around it.
QString mountSmallDisk(const QString& folder) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return QStringLiteral("no user namespace: %1").arg(qt_error_string(errno));
        }
        if (!writeTo("/proc/self/setgroups", "deny") ||
            !writeTo("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1") ||
            !writeTo("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1")) {
            return QStringLiteral("no user mapping: %1").arg(qt_error_string(errno));
        }
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return QStringLiteral("no mount namespace: %1").arg(qt_error_string(errno));
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", local(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=64k,mode=0700") != 0) {
        return QStringLiteral("no tmpfs: %1").arg(qt_error_string(errno));
    }
    return {};
}

// Fills the disk, leaving `room` bytes or none.
void fillDisk(const QString& folder, off_t room) {
    const int fd = ::open(local(folder + QStringLiteral("/filler")).constData(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const QByteArray block(4096, 'f');
    off_t size = 0;
    ssize_t written = 0;
    while ((written = ::write(fd, block.constData(), size_t(block.size()))) > 0) {
        size += written;
    }
    if (room > 0) {
        ::ftruncate(fd, std::max<off_t>(0, size - room));
    }
    ::close(fd);
}

// Permissions as an ordinary user meets them, also when the tests run as root.
bool dropPermissionOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[capability / 32].effective &= ~(1u << (capability % 32));
        data[capability / 32].permitted &= ~(1u << (capability % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Permissions as an ordinary user meets them for as long as it lives, on this thread (where
// the save runs), also when the tests run as root; they come back when it goes.
class OrdinaryPermissions {
public:
    OrdinaryPermissions() { m_dropped = setOverride(false); }
    ~OrdinaryPermissions() {
        if (m_dropped) {
            setOverride(true);
        }
    }
    OrdinaryPermissions(const OrdinaryPermissions&) = delete;
    OrdinaryPermissions& operator=(const OrdinaryPermissions&) = delete;

private:
    static bool setOverride(bool on) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, data) != 0) {
            return false;
        }
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            const quint32 bit = 1u << (capability % 32);
            if (on) {
                data[capability / 32].effective |= data[capability / 32].permitted & bit;
            } else {
                data[capability / 32].effective &= ~bit;
            }
        }
        return ::syscall(SYS_capset, &header, data) == 0;
    }
    bool m_dropped = false;
};

// Writes past `limit` bytes fail with EFBIG; or kill the process, when `kill` is set.
void limitFileSize(rlim_t limit, bool kill) {
    std::signal(SIGXFSZ, kill ? SIG_DFL : SIG_IGN);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    rlimit size{};
    ::getrlimit(RLIMIT_FSIZE, &size);
    size.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &size);
}

void liftFileSizeLimit() {
    rlimit size{};
    ::getrlimit(RLIMIT_FSIZE, &size);
    size.rlim_cur = size.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &size);
}

} // namespace

Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Trouble)
Q_DECLARE_METATYPE(media::TemporaryFile)

class TestSnapshotFile : public QObject {
    Q_OBJECT

private slots:
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }
    void targets_data();
    void targets();
    void longNames_data();
    void longNames();
    void failedSaveKeepsOldStill_data();
    void failedSaveKeepsOldStill();
    void onlyLeftPartsAreRemoved();
    void keepingSaveTakesOnlyAFreeName_data();
    void keepingSaveTakesOnlyAFreeName();
};

void TestSnapshotFile::targets_data() {
    QTest::addColumn<Target>("target");
    QTest::addColumn<TemporaryFile>("temporary");
    QTest::addColumn<QString>("reason"); // the error box's, after the name; empty: written
    const struct {
        Target target;
        const char* name;
        const char* reason;
    } rows[] = {
        {Target::Nothing, "no file yet", ""},
        {Target::File, "file", ""},
        {Target::FileOfAnotherOwner, "file of another owner", ""},
        {Target::LinkToFile, "link to a file", ""},
        {Target::FileOfTwoNames, "file of two names", ""},
        {Target::FileInReadOnlyFolder, "writable file in a read-only folder", ""},
        {Target::NewFileInReadOnlyFolder, "new file in a read-only folder",
         "you have no permission to write in its folder ($8004030F)"},
        {Target::MissingFolder, "folder missing", "its folder does not exist ($80040303)"},
        {Target::LinkToNowhere, "link that leads nowhere",
         "the name is a link that leads nowhere ($80040303)"},
        // No write permission for anyone: kept, also for root and in a folder we may write.
        {Target::ProtectedFile, "write-protected file", "the file is write-protected ($8004030F)"},
        {Target::ProtectedFileOfTwoNames, "write-protected file of two names",
         "the file is write-protected ($8004030F)"},
        {Target::LinkToProtectedFile, "link to a write-protected file",
         "the file is write-protected ($8004030F)"},
        {Target::UnreadableFileInReadOnlyFolder, "unreadable file in a read-only folder",
         "you may write the file but not read it, and it can only be saved in place "
         "($8004030F)"},
        {Target::FileHeldOpen, "file this process holds open",
         "Framelux has that file open ($80040304)"},
        {Target::LinkToFilm, "link to the film being played",
         "it is the film being played ($80040304)"},
        {Target::Folder, "folder", "a folder has that name ($80040503)"},
        {Target::Fifo, "fifo", "a device, fifo or socket has that name ($80040503)"},
        {Target::Socket, "socket", "a device, fifo or socket has that name ($80040503)"},
        {Target::DeviceNode, "device node", "a device, fifo or socket has that name ($80040503)"},
    };
    for (const auto& row : rows) {
        QTest::addRow("%s", row.name) << row.target << TemporaryFile::Unnamed << row.reason;
    }
    // Where the file system has no unnamed files, the new file has a short name from the start.
    for (const auto& row : rows) {
        if (row.target == Target::Nothing || row.target == Target::File ||
            row.target == Target::FileOfAnotherOwner || row.target == Target::LinkToFile ||
            row.target == Target::NewFileInReadOnlyFolder) {
            QTest::addRow("%s, named temporary file", row.name)
                << row.target << TemporaryFile::Named << row.reason;
        }
    }
}

// The new picture reaches the file the name stands for, which keeps its kind, its other
// names, its mode and its owner; what is not written says why and is left as it was, and no
// temporary file stays behind either way.
void TestSnapshotFile::targets() {
    QFETCH(Target, target);
    QFETCH(TemporaryFile, temporary);
    QFETCH(QString, reason);
    const bool written = reason.isEmpty();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder = dir.path();
    const QByteArray old("the old picture");
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QByteArray jpeg = media::encodeJpeg(picture);

    QString path = dir.filePath(QStringLiteral("still.jpg"));
    QString otherName; // the file a link leads to, or a file's second name
    QString film;
    QFile heldOpen;
    Descriptor socket;
    mode_t mode = 0640;
    uid_t owner = ::geteuid();
    switch (target) {
    case Target::Nothing:
        break;
    case Target::NewFileInReadOnlyFolder:
        folder = dir.filePath(QStringLiteral("read-only"));
        QVERIFY(QDir().mkdir(folder));
        path = folder + QStringLiteral("/still.jpg");
        QCOMPARE(::chmod(local(folder).constData(), 0555), 0);
        break;
    case Target::MissingFolder:
        path = dir.filePath(QStringLiteral("missing/still.jpg"));
        break;
    case Target::LinkToNowhere:
        QCOMPARE(::symlink("nowhere.jpg", local(path).constData()), 0);
        break;
    case Target::File:
        QVERIFY(writeFile(path, old));
        QCOMPARE(::chmod(local(path).constData(), mode), 0);
        break;
    case Target::FileOfAnotherOwner:
        QVERIFY(writeFile(path, old));
        owner = 65534;
        if (::chown(local(path).constData(), owner, 65534) != 0) {
            QSKIP("no permission to give a file to another owner here");
        }
        QCOMPARE(::chmod(local(path).constData(), mode), 0);
        break;
    case Target::LinkToFile:
        otherName = dir.filePath(QStringLiteral("picture.jpg"));
        QVERIFY(writeFile(otherName, old));
        QCOMPARE(::chmod(local(otherName).constData(), mode), 0);
        QCOMPARE(::symlink("picture.jpg", local(path).constData()), 0);
        break;
    case Target::FileOfTwoNames:
        otherName = dir.filePath(QStringLiteral("second-name.jpg"));
        QVERIFY(writeFile(path, old));
        QCOMPARE(::chmod(local(path).constData(), mode), 0);
        QCOMPARE(::link(local(path).constData(), local(otherName).constData()), 0);
        break;
    case Target::FileInReadOnlyFolder:
    case Target::UnreadableFileInReadOnlyFolder:
        folder = dir.filePath(QStringLiteral("read-only"));
        QVERIFY(QDir().mkdir(folder));
        path = folder + QStringLiteral("/still.jpg");
        QVERIFY(writeFile(path, old));
        mode = target == Target::FileInReadOnlyFolder ? 0640 : 0220;
        QCOMPARE(::chmod(local(path).constData(), mode), 0);
        QCOMPARE(::chmod(local(folder).constData(), 0555), 0);
        break;
    case Target::ProtectedFile:
        mode = 0444;
        QVERIFY(writeFile(path, old));
        QCOMPARE(::chmod(local(path).constData(), mode), 0);
        break;
    case Target::ProtectedFileOfTwoNames:
        mode = 0444;
        otherName = dir.filePath(QStringLiteral("second-name.jpg"));
        QVERIFY(writeFile(path, old));
        QCOMPARE(::chmod(local(path).constData(), mode), 0);
        QCOMPARE(::link(local(path).constData(), local(otherName).constData()), 0);
        break;
    case Target::LinkToProtectedFile:
        mode = 0444;
        otherName = dir.filePath(QStringLiteral("picture.jpg"));
        QVERIFY(writeFile(otherName, old));
        QCOMPARE(::chmod(local(otherName).constData(), mode), 0);
        QCOMPARE(::symlink("picture.jpg", local(path).constData()), 0);
        break;
    case Target::FileHeldOpen:
        QVERIFY(writeFile(path, old));
        QCOMPARE(::chmod(local(path).constData(), mode), 0);
        heldOpen.setFileName(path);
        QVERIFY(heldOpen.open(QIODevice::ReadOnly));
        break;
    case Target::LinkToFilm:
        // A film named like a still, reached by another name than the one it plays by.
        film = dir.filePath(QStringLiteral("clip.jpg"));
        otherName = film;
        QVERIFY(writeFile(film, old));
        QCOMPARE(::chmod(local(film).constData(), mode), 0);
        QCOMPARE(::symlink("clip.jpg", local(path).constData()), 0);
        break;
    case Target::Folder:
        QVERIFY(QDir().mkdir(path));
        break;
    case Target::Fifo:
        QCOMPARE(::mkfifo(local(path).constData(), 0644), 0);
        break;
    case Target::Socket: {
        socket.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = local(path);
        QVERIFY(socket.fd >= 0 && static_cast<size_t>(name.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
        QCOMPARE(::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        break;
    }
    case Target::DeviceNode:
        // The null device's numbers: nothing would be harmed even by a wrong write.
        if (::mknod(local(path).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            QSKIP("no permission to make a device node here");
        }
        break;
    }
    const QStringList entriesBefore = entriesOf(folder);
    const struct stat before = statusOf(path, false);

    QString error;
    if (target == Target::FileOfAnotherOwner) {
        error = save(path, jpeg, film, temporary); // kept by the power to give files away
    } else {
        const OrdinaryPermissions permissions;
        error = save(path, jpeg, film, temporary);
    }
    QCOMPARE(error, written ? QString() : failure(path, qPrintable(reason)));

    if (folder != dir.path()) {
        QCOMPARE(::chmod(local(folder).constData(), 0755), 0); // so the folder can go
    }
    const QStringList entriesAfter = entriesOf(folder);
    if (target == Target::Nothing) {
        QCOMPARE(entriesAfter, QStringList{QStringLiteral("still.jpg")});
        // Created as any new file is: the usual mode less the umask.
        const QString reference = dir.filePath(QStringLiteral("reference"));
        QVERIFY(writeFile(reference, {}));
        QCOMPARE(statusOf(path, true).st_mode, statusOf(reference, true).st_mode);
    } else {
        QCOMPARE(entriesAfter, entriesBefore);
        QCOMPARE(statusOf(path, false).st_mode & S_IFMT, before.st_mode & S_IFMT);
    }
    const struct stat after = statusOf(path, true);
    if (!written) {
        if (S_ISREG(before.st_mode) || !otherName.isEmpty()) {
            QCOMPARE(::chmod(local(path).constData(), 0640), 0); // to read it back
            QCOMPARE(readFile(path), old);
            QCOMPARE(after.st_mode & 07777, mode);
        }
        return;
    }
    QCOMPARE(readFile(path), jpeg);
    if (!otherName.isEmpty()) {
        QCOMPARE(readFile(otherName), jpeg);
    }
    if (target != Target::Nothing) {
        QCOMPARE(after.st_mode & 07777, mode);
        QCOMPARE(after.st_uid, owner);
        QCOMPARE(after.st_nlink, target == Target::FileOfTwoNames ? nlink_t{2} : nlink_t{1});
    }
}

void TestSnapshotFile::longNames_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("replacing"); // a file of that name is there already
    QTest::addColumn<TemporaryFile>("temporary");
    for (const int length : {240, 241, 255, 256}) {
        for (const bool replacing : {false, true}) {
            for (const TemporaryFile temporary : {TemporaryFile::Unnamed, TemporaryFile::Named}) {
                if (length > 255 && replacing) {
                    continue; // no such file can be made
                }
                QTest::addRow("%d bytes, %s, %s temporary file", length,
                              replacing ? "replacing" : "new",
                              temporary == TemporaryFile::Unnamed ? "unnamed" : "named")
                    << length << replacing << temporary;
            }
        }
    }
}

// Every name the system allows saves, whatever its length: the new file takes nothing from
// it. One byte more says so.
void TestSnapshotFile::longNames() {
    QFETCH(int, length);
    QFETCH(bool, replacing);
    QFETCH(TemporaryFile, temporary);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // "é" is two bytes: a name's limit counts bytes, not characters.
    const QString name = QString(length / 2 - 2, QChar(0xe9)) +
                         QString(length - 2 * (length / 2 - 2) - 4, QLatin1Char('s')) +
                         QStringLiteral(".jpg");
    QCOMPARE(local(name).size(), length);
    const QString path = dir.filePath(name);
    if (replacing) {
        QVERIFY(writeFile(path, oldStill()));
    }
    const QByteArray jpeg = newStill();
    const QString error = save(path, jpeg, {}, temporary);
    if (length > NAME_MAX) {
        QCOMPARE(error, failure(path, "the name is too long ($80040306)"));
        QVERIFY(entriesOf(dir.path()).isEmpty());
        return;
    }
    QCOMPARE(error, QString());
    QCOMPARE(readFile(path), jpeg);
    QCOMPARE(entriesOf(dir.path()), QStringList{name});
}

void TestSnapshotFile::failedSaveKeepsOldStill_data() {
    QTest::addColumn<Target>("target");
    QTest::addColumn<Trouble>("trouble");
    QTest::addColumn<TemporaryFile>("temporary");
    QTest::addColumn<QString>("reason"); // the error box's, after the name; empty for a kill
    const struct {
        Target target;
        const char* name;
        bool inPlace;
    } targets[] = {
        {Target::File, "file", false},
        {Target::FileOfTwoNames, "file of two names", true},
        {Target::FileInReadOnlyFolder, "file in a read-only folder", true},
    };
    const struct {
        Trouble trouble;
        const char* name;
        const char* reason;
    } troubles[] = {
        {Trouble::SizeLimitAtFirstByte, "size limit at the first byte",
         "the file would be larger than the system allows ($8004030A)"},
        {Trouble::SizeLimitPastOldSize, "size limit past the old length",
         "the file would be larger than the system allows ($8004030A)"},
        {Trouble::FullDisk, "full disk", "the disk is full ($8004030E)"},
        {Trouble::FullDiskBeforeEnd, "disk full before the end", "the disk is full ($8004030E)"},
        {Trouble::KillAtFirstByte, "killed at the first byte", ""},
        {Trouble::KillMidWrite, "killed half way", ""},
    };
    for (const auto& target : targets) {
        for (const auto& trouble : troubles) {
            // Written in place, a still killed half way is a broken one: the README says so.
            if (target.inPlace && trouble.trouble == Trouble::KillMidWrite) {
                continue;
            }
            QTest::addRow("%s, %s", target.name, trouble.name)
                << target.target << trouble.trouble << TemporaryFile::Unnamed << trouble.reason;
            if (!target.inPlace) {
                QTest::addRow("%s, %s, named temporary file", target.name, trouble.name)
                    << target.target << trouble.trouble << TemporaryFile::Named << trouble.reason;
            }
        }
    }
}

// A save that fails, on a full disk or at a file size limit, leaves the old still as it was,
// whichever way it writes, and says why; a save killed while writing a new file leaves the
// old still too, and nothing to see where the new file had no name yet; the next save to the
// name removes what a killed one left.
void TestSnapshotFile::failedSaveKeepsOldStill() {
    QFETCH(Target, target);
    QFETCH(Trouble, trouble);
    QFETCH(TemporaryFile, temporary);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString disk = dir.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkdir(disk));
    const QString folder =
        target == Target::FileInReadOnlyFolder ? disk + QStringLiteral("/read-only") : disk;
    const QString path = folder + QStringLiteral("/still.jpg");
    const QByteArray old = oldStill();
    const QByteArray jpeg = newStill();
    QVERIFY(jpeg.size() > 4 * old.size() && jpeg.size() > 16384);

    int channel[2];
    QCOMPARE(::pipe(channel), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(channel[0]);
        QByteArray report;
        QDataStream out(&report, QIODevice::WriteOnly);
        const QString whyNot = isFullDisk(trouble) ? mountSmallDisk(disk) : QString();
        bool ready = whyNot.isEmpty() && (folder == disk || QDir().mkdir(folder)) &&
                     writeFile(path, old) && ::chmod(local(path).constData(), 0640) == 0;
        if (ready && target == Target::FileOfTwoNames) {
            ready = ::link(local(path).constData(),
                           local(disk + QStringLiteral("/second.jpg")).constData()) == 0;
        }
        const timespec times[2] = {{kOldTime / 1'000'000'000LL, 0},
                                   {kOldTime / 1'000'000'000LL, 0}};
        ready = ready && ::utimensat(AT_FDCWD, local(path).constData(), times, 0) == 0;
        if (ready && isFullDisk(trouble)) {
            fillDisk(disk, trouble == Trouble::FullDisk ? 0 : 8192);
        }
        if (ready && target == Target::FileInReadOnlyFolder) {
            ready = ::chmod(local(folder).constData(), 0555) == 0;
        }
        ready = ready && dropPermissionOverride();
        out << whyNot << ready << entriesOf(folder);
        send(channel[1], report);
        if (!ready) {
            ::_exit(0);
        }
        switch (trouble) {
        case Trouble::SizeLimitAtFirstByte:
            limitFileSize(0, false);
            break;
        case Trouble::SizeLimitPastOldSize:
            limitFileSize(rlim_t(old.size() + 1000), false);
            break;
        case Trouble::KillAtFirstByte:
            limitFileSize(0, true);
            break;
        case Trouble::KillMidWrite:
            limitFileSize(rlim_t(jpeg.size() / 2), true);
            break;
        case Trouble::FullDisk:
        case Trouble::FullDiskBeforeEnd:
            break;
        }
        const QString error = save(path, jpeg, {}, temporary);
        liftFileSizeLimit();
        report.clear();
        out.device()->seek(0);
        out << error << readFile(path) << entriesOf(folder) << modifiedOf(path);
        send(channel[1], report);
        ::_exit(0);
    }
    ::close(channel[1]);
    QByteArray received;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0) {
        received.append(buffer, got);
    }
    ::close(channel[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    const auto cleanUp = qScopeGuard([&] {
        ::chmod(local(folder).constData(), 0755); // so that the folder can go
    });

    QDataStream in(received);
    QString whyNot;
    bool ready = false;
    QStringList entriesBefore;
    in >> whyNot >> ready >> entriesBefore;
    if (!whyNot.isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("cannot make a full disk here: ") + whyNot));
    }
    QVERIFY2(ready, "the child could not make its target");

    if (isKill(trouble)) {
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGXFSZ);
        QCOMPARE(readFile(path), old);
        // An unnamed new file goes with the process; one named from the start stays.
        const bool leftOne = target == Target::File &&
                             (temporary == TemporaryFile::Named || !hasUnnamedFiles(folder));
        QCOMPARE(entriesOf(folder) != entriesBefore, leftOne);
        // The next save to the name writes the still and removes what the killed one left.
        QCOMPARE(save(path, jpeg), QString());
        QCOMPARE(readFile(path), jpeg);
        QCOMPARE(entriesOf(folder), entriesBefore);
        return;
    }
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QString error;
    QByteArray bytes;
    QStringList entriesAfter;
    qint64 modified = 0;
    in >> error >> bytes >> entriesAfter >> modified;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(error, failure(path, qPrintable(reason)));
    QCOMPARE(bytes, old);
    QCOMPARE(entriesAfter, entriesBefore);
    // Through a new file the old one is never opened for writing; in place on a full disk, the
    // room is asked for before the first byte, and not a byte is written.
    if (target == Target::File || isFullDisk(trouble)) {
        QCOMPARE(modified, kOldTime);
    }
}

// A save removes the new files of killed saves that no writer holds any more, and nothing
// else: not the one another save is writing now, not an earlier version's of another name.
void TestSnapshotFile::onlyLeftPartsAreRemoved() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList kept = {
        QStringLiteral(".still.jpg.1f2e3d.part"),  // being written: its writer holds it
        QStringLiteral(".framelux-1f2e3d4c.part"), // the same
        QStringLiteral(".framelux-1f2e3d.part"),   // not of our making
        QStringLiteral(".framelux-1F2E3D4C.part"),
        QStringLiteral(".framelux-1f2e3d4c5.part"),
        QStringLiteral(".still.jpg.old.1f2e3d.part"), // of the name "still.jpg.old"
        QStringLiteral(".still.jpg.part"),
        QStringLiteral("still.jpg.1f2e3d.part"),
        QStringLiteral("other.jpg"),
    };
    // Of any target's save in the folder, and of an earlier version's save to this name.
    const QStringList left = {
        QStringLiteral(".framelux-00000000.part"), QStringLiteral(".framelux-ffffffff.part"),
        QStringLiteral(".still.jpg.0.part"), QStringLiteral(".still.jpg.ffffffff.part")};
    for (const QString& name : kept + left) {
        QVERIFY(writeFile(dir.filePath(name), "part"));
    }
    Descriptor writers[2];
    for (int i = 0; i < 2; ++i) {
        writers[i].fd = ::open(local(dir.filePath(kept[i])).constData(), O_WRONLY | O_CLOEXEC);
        QCOMPARE(::flock(writers[i].fd, LOCK_EX | LOCK_NB), 0);
    }

    QCOMPARE(save(dir.filePath(QStringLiteral("still.jpg")), oldStill()), QString());

    QStringList expected = kept;
    expected << QStringLiteral("still.jpg");
    expected.sort();
    QStringList entries = entriesOf(dir.path());
    entries.sort();
    QCOMPARE(entries, expected);
}

void TestSnapshotFile::keepingSaveTakesOnlyAFreeName_data() {
    QTest::addColumn<TemporaryFile>("temporary");
    QTest::addRow("unnamed new file") << TemporaryFile::Unnamed;
    QTest::addRow("named new file") << TemporaryFile::Named;
}

// A save that keeps what it finds (the quick save's): a file or folder of the name stays as it
// was and nothing is written; a free name gets the still; no new file is left behind either way.
void TestSnapshotFile::keepingSaveTakesOnlyAFreeName() {
    QFETCH(TemporaryFile, temporary);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString taken = dir.filePath(QStringLiteral("clip 0-00-02.000.jpg"));
    const QString folder = dir.filePath(QStringLiteral("clip 0-00-02.000 (2).jpg"));
    const QString free = dir.filePath(QStringLiteral("clip 0-00-02.000 (3).jpg"));
    QVERIFY(writeFile(taken, oldStill()));
    QVERIFY(QDir().mkdir(folder));
    const QByteArray still = newStill();
    for (const QString& path : {taken, folder}) {
        QVERIFY(!media::writeSnapshotFile(path, still, {}, temporary, media::Existing::Keep));
    }
    QCOMPARE(readFile(taken), oldStill());
    QVERIFY(media::writeSnapshotFile(free, still, {}, temporary, media::Existing::Keep));
    QCOMPARE(readFile(free), still);
    QStringList expected{QFileInfo(taken).fileName(), QFileInfo(folder).fileName(),
                         QFileInfo(free).fileName()};
    expected.sort();
    QStringList entries = entriesOf(dir.path());
    entries.sort();
    QCOMPARE(entries, expected);
}

QTEST_GUILESS_MAIN(TestSnapshotFile)
#include "tst_snapshotfile.moc"
