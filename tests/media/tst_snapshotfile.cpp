#include "JpegEncoder.h"
#include "SnapshotFile.h"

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

#include <csignal>
#include <cstring>

namespace {

// What the chosen name is before the snapshot is written to it.
enum class Target {
    Nothing,
    File,
    FileOfAnotherOwner,
    LinkToFile,
    FileOfTwoNames,
    FileInReadOnlyFolder,
    ProtectedFile,
    ProtectedFileOfTwoNames,
    LinkToProtectedFile,
    Fifo,
    Socket,
    DeviceNode,
};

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

class TestSnapshotFile : public QObject {
    Q_OBJECT

private slots:
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }
    void targets_data();
    void targets();
    void failedSaveKeepsOldStill_data();
    void failedSaveKeepsOldStill();
    void onlyLeftPartsAreRemoved();
};

void TestSnapshotFile::targets_data() {
    QTest::addColumn<Target>("target");
    QTest::addColumn<bool>("written");
    QTest::addRow("no file yet") << Target::Nothing << true;
    QTest::addRow("file") << Target::File << true;
    QTest::addRow("file of another owner") << Target::FileOfAnotherOwner << true;
    QTest::addRow("link to a file") << Target::LinkToFile << true;
    QTest::addRow("file of two names") << Target::FileOfTwoNames << true;
    QTest::addRow("writable file in a read-only folder") << Target::FileInReadOnlyFolder << true;
    // No write permission for anyone: kept, also for root and in a folder we may write.
    QTest::addRow("write-protected file") << Target::ProtectedFile << false;
    QTest::addRow("write-protected file of two names") << Target::ProtectedFileOfTwoNames << false;
    QTest::addRow("link to a write-protected file") << Target::LinkToProtectedFile << false;
    QTest::addRow("fifo") << Target::Fifo << false;
    QTest::addRow("socket") << Target::Socket << false;
    QTest::addRow("device node") << Target::DeviceNode << false;
}

// The new picture reaches the file the name stands for, which keeps its kind, its other
// names, its mode and its owner; anything but a file is left as it was, and no temporary
// file stays behind either way.
void TestSnapshotFile::targets() {
    QFETCH(Target, target);
    QFETCH(bool, written);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder = dir.path();
    const QByteArray old("the old picture");
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QByteArray jpeg = media::encodeJpeg(picture);

    QString path = dir.filePath(QStringLiteral("still.jpg"));
    QString otherName; // the file a link leads to, or a file's second name
    Descriptor socket;
    mode_t mode = 0640;
    uid_t owner = ::geteuid();
    switch (target) {
    case Target::Nothing:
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
        folder = dir.filePath(QStringLiteral("read-only"));
        QVERIFY(QDir().mkdir(folder));
        path = folder + QStringLiteral("/still.jpg");
        QVERIFY(writeFile(path, old));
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
    const QStringList entriesBefore = QDir(folder).entryList(QDir::AllEntries | QDir::System |
                                                             QDir::Hidden | QDir::NoDotAndDotDot);
    const struct stat before = statusOf(path, false);

    QCOMPARE(media::writeSnapshotFile(path, jpeg), written);

    if (target == Target::FileInReadOnlyFolder) {
        QCOMPARE(::chmod(local(folder).constData(), 0755), 0); // so the folder can go
    }
    const QStringList entriesAfter = QDir(folder).entryList(QDir::AllEntries | QDir::System |
                                                            QDir::Hidden | QDir::NoDotAndDotDot);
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

void TestSnapshotFile::failedSaveKeepsOldStill_data() {
    QTest::addColumn<Target>("target");
    QTest::addColumn<Trouble>("trouble");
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
    } troubles[] = {
        {Trouble::SizeLimitAtFirstByte, "size limit at the first byte"},
        {Trouble::SizeLimitPastOldSize, "size limit past the old length"},
        {Trouble::FullDisk, "full disk"},
        {Trouble::FullDiskBeforeEnd, "disk full before the end"},
        {Trouble::KillAtFirstByte, "killed at the first byte"},
        {Trouble::KillMidWrite, "killed half way"},
    };
    for (const auto& target : targets) {
        for (const auto& trouble : troubles) {
            // Written in place, a still killed half way is a broken one: the README says so.
            if (target.inPlace && trouble.trouble == Trouble::KillMidWrite) {
                continue;
            }
            QTest::addRow("%s, %s", target.name, trouble.name) << target.target << trouble.trouble;
        }
    }
}

// A save that fails, on a full disk or at a file size limit, leaves the old still as it was,
// whichever way it writes; a save killed while writing a new file leaves the old still too,
// and the next save to the name removes what the killed one left.
void TestSnapshotFile::failedSaveKeepsOldStill() {
    QFETCH(Target, target);
    QFETCH(Trouble, trouble);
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
        const bool written = media::writeSnapshotFile(path, jpeg);
        liftFileSizeLimit();
        report.clear();
        out.device()->seek(0);
        out << written << readFile(path) << entriesOf(folder) << modifiedOf(path);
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
        // The next save to the name writes the still and removes what the killed one left.
        QVERIFY(media::writeSnapshotFile(path, jpeg));
        QCOMPARE(readFile(path), jpeg);
        QCOMPARE(entriesOf(folder), entriesBefore);
        return;
    }
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    bool written = true;
    QByteArray bytes;
    QStringList entriesAfter;
    qint64 modified = 0;
    in >> written >> bytes >> entriesAfter >> modified;
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(!written);
    QCOMPARE(bytes, old);
    QCOMPARE(entriesAfter, entriesBefore);
    // Through a new file the old one is never opened for writing; in place on a full disk, the
    // room is asked for before the first byte, and not a byte is written.
    if (target == Target::File || isFullDisk(trouble)) {
        QCOMPARE(modified, kOldTime);
    }
}

// A save removes the parts of earlier saves to its name that no writer holds any more, and
// nothing else: not the part another save is writing now, not another name's.
void TestSnapshotFile::onlyLeftPartsAreRemoved() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList kept = {
        QStringLiteral(".still.jpg.1f2e3d.part"),     // being written: its writer holds it
        QStringLiteral(".still.jpg.old.1f2e3d.part"), // of the name "still.jpg.old"
        QStringLiteral(".still.jpg.part"),
        QStringLiteral("still.jpg.1f2e3d.part"),
        QStringLiteral("other.jpg"),
    };
    const QStringList left = {QStringLiteral(".still.jpg.0.part"),
                              QStringLiteral(".still.jpg.ffffffff.part")};
    for (const QString& name : kept + left) {
        QVERIFY(writeFile(dir.filePath(name), "part"));
    }
    Descriptor writer;
    writer.fd = ::open(local(dir.filePath(kept[0])).constData(), O_WRONLY | O_CLOEXEC);
    QCOMPARE(::flock(writer.fd, LOCK_EX | LOCK_NB), 0);

    QVERIFY(media::writeSnapshotFile(dir.filePath(QStringLiteral("still.jpg")), oldStill()));

    QStringList expected = kept;
    expected << QStringLiteral("still.jpg");
    expected.sort();
    QCOMPARE(entriesOf(dir.path()), expected);
}

QTEST_GUILESS_MAIN(TestSnapshotFile)
#include "tst_snapshotfile.moc"
