#pragma once

// Private to the engine: why a save wrote nothing, the error that tells the user, and the
// writer's choice of temporary file (the tests take both ways).

#include "EngineError.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace media {

// Why a save wrote nothing, as the error box says it.
enum class SaveFailure {
    WriteProtected,
    Unreadable, // written in place, where the old bytes must be read to be put back
    FolderNotWritable,
    FolderNotOpen,
    FolderMissing,
    LinkLeadsNowhere,
    NameIsFolder,
    NameIsDevice,
    NameTooLong,
    DiskFull,
    QuotaFull,
    TooLarge,
    ReadOnlyDisk,
    FilmBeingPlayed,
    FileOpen,
    NoPicture,
    NotEncoded,
    NameTaken, // a save that keeps what it finds: a file of that name came first
    Other,     // the system's own words for `error`
};

struct Failure {
    Failure(SaveFailure reason, int systemError = 0, std::string message = {})
        : why(reason), error(systemError), detail(std::move(message)) {}

    SaveFailure why;
    int error;          // the errno behind Other
    std::string detail; // the encoder's message behind NotEncoded
};

// The failure a system call's errno stands for; `denied` is what a refused permission means
// where the call failed (the file's or its folder's).
Failure failureOf(int error, SaveFailure denied);

// "The still could not be saved as "<path>": <why in plain words> ($<code>)."
EngineError saveError(const QString& path, const Failure& failure);

// FilmBeingPlayed or FileOpen when the file is the film or one this process holds open:
// writing it would destroy what is being played or read. Empty otherwise.
std::optional<SaveFailure> fileInUse(const struct stat& file, const QString& film);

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
qsizetype writeAt(int fd, const char* data, qsizetype size, off_t offset);

// Writes the still over the file's own bytes, for a file that cannot be replaced by a new one
// (one of several names, or in a folder we may not write). Empty when written.
std::optional<Failure> overwrite(const std::string& path, const QByteArray& bytes);

// How a replacing save makes its new file: unnamed (O_TMPFILE) and linked once whole, or
// under a short random name from the start, as where the file system has no unnamed files.
enum class TemporaryFile { Unnamed, Named };
// What a save does with a file it finds under the name: replaces it, or keeps it and writes
// nothing. Kept, the name is taken in the same step as the still is linked in, so a file made
// in between by another program is kept too.
enum class Existing { Replace, Keep };

// False only where a file was kept (Existing::Keep): nothing was written.
bool writeSnapshotFile(const QString& path, const QByteArray& bytes, const QString& film,
                       TemporaryFile temporary, Existing existing = Existing::Replace);

} // namespace media
