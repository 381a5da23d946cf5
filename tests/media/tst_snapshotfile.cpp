#include "JpegEncoder.h"
#include "SnapshotFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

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

} // namespace

Q_DECLARE_METATYPE(Target)

class TestSnapshotFile : public QObject {
    Q_OBJECT

private slots:
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }
    void targets_data();
    void targets();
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
    if (!written) {
        return;
    }
    QCOMPARE(readFile(path), jpeg);
    if (!otherName.isEmpty()) {
        QCOMPARE(readFile(otherName), jpeg);
    }
    if (target != Target::Nothing) {
        const struct stat after = statusOf(path, true);
        QCOMPARE(after.st_mode & 07777, mode);
        QCOMPARE(after.st_uid, owner);
        QCOMPARE(after.st_nlink, target == Target::FileOfTwoNames ? nlink_t{2} : nlink_t{1});
    }
}

QTEST_GUILESS_MAIN(TestSnapshotFile)
#include "tst_snapshotfile.moc"
