// Files opened for writing ("w", "a", "r+"), from their open to their
// close. libtiff writes where it stands, and some of what it writes can
// only be made whole by a later write: "a" links the image it appends
// before it writes its directory, "r+" rewriting a directory first cuts the
// link to it, then appends the new one and links that, and a file emptied
// or made by "w" is no image until its directory is written at close. A
// crash, a kill or a failing disk between the two would leave a file that
// is neither the old one nor the new one. So a session writes a new file
// beside the old one (for "a" and "r+", a copy of it) through the
// platform's writer, which puts it in place at close, once it is whole; a
// session that fails, or is never closed, leaves the old file as it was.
//
// libtiff takes a header it cannot read, in a mode that writes, for an
// empty file, and writes a new header over the old one: an error of the
// device while reading would turn an update into a file that lost its
// images; and it writes on after a seek that failed, wherever the file
// stands. Once a read or a seek of the file has failed, the session writes
// nothing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "platform/failure_cause.h"
#include "platform/file.h"
#include "tiffgate.h"

namespace tiffgate {

namespace {

struct WriteSession {
    int fd = -1;    // the file libtiff writes (closed by its close)
    int held = -1;  // the file under the name, held for the session; -1 for none
    std::unique_ptr<korvel::platform::ReplacementFile> replacement;  // null: written in place
    bool readOrSeekFailed = false;  // a read or a seek of the file failed
};

std::map<TIFF*, std::unique_ptr<WriteSession>> sessions;

WriteSession* sessionOf(thandle_t handle) { return static_cast<WriteSession*>(handle); }

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size) {
    WriteSession* s = sessionOf(handle);
    auto* out = static_cast<char*>(buffer);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(s->fd, out + done, std::size_t(size - done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            s->readOrSeekFailed = true;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t size) {
    WriteSession* s = sessionOf(handle);
    if (s->readOrSeekFailed) {
        errno = EIO;
        return -1;
    }
    const auto* in = static_cast<const char*>(buffer);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(s->fd, in + done, std::size_t(size - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return -1;
        done += put;
    }
    return done;
}

// libtiff writes on after a seek that failed, where the file stands.
toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    WriteSession* s = sessionOf(handle);
    const off_t at = ::lseek(s->fd, off_t(offset), whence);
    if (at >= 0) return toff_t(at);
    s->readOrSeekFailed = true;
    return toff_t(-1);
}

int closeProc(thandle_t handle) {
    WriteSession* s = sessionOf(handle);
    const int status = s->fd >= 0 ? ::close(s->fd) : 0;
    s->fd = -1;
    return status;
}

toff_t sizeProc(thandle_t handle) {
    struct stat st {};
    return ::fstat(sessionOf(handle)->fd, &st) == 0 ? toff_t(st.st_size) : 0;
}

// No mapping: libtiff reads what it needs through readProc.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The file under the name, opened for writing as libtiff's own open would
// open it (no file made), and held with an exclusive flock: -1 with errno
// ENOENT where there is none, EWOULDBLOCK where another program holds it.
int holdFile(const std::string& name) {
    const int fd = korvel::platform::openOutsideFileWithFlags(name, O_RDWR, nullptr);
    if (fd < 0) return -1;
    int held;
    do {
        held = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (held != 0 && errno == EINTR);
    // A file system without locks is written as libtiff would write it.
    if (held != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A new file beside the name, for a session: errno tells a failure.
bool makeReplacement(WriteSession& s, const std::string& name, korvel::platform::ReplacementFile::Mode mode) {
    s.replacement = std::make_unique<korvel::platform::ReplacementFile>(name, mode);
    if (s.replacement->descriptor() >= 0) return true;
    errno = s.replacement->nameTaken() ? EEXIST : korvel::platform::failureCauseIn(s.replacement->failure());
    if (errno == 0) errno = EACCES;
    return false;
}

// Sets the session up: the file libtiff writes, and the file held.
bool openSession(WriteSession& s, const std::string& name, char mode) {
    using Mode = korvel::platform::ReplacementFile::Mode;
    s.held = holdFile(name);
    if (s.held < 0 && (errno != ENOENT || mode == 'r')) return false;
    if (s.held < 0) {
        // A new file, which takes the name at close only where none stands
        // then.
        if (!makeReplacement(s, name, Mode::createOnly)) return false;
        s.fd = s.replacement->duplicate();
        return s.fd >= 0;
    }
    if (!makeReplacement(s, name, Mode::replaceOrCreate)) return false;
    if (mode != 'w') {
        // What the session changes is the file as it stood when it was
        // held: a file another program wrote meanwhile (without the lock)
        // is left as that program left it, and the close refused.
        struct stat st {};
        if (::fstat(s.held, &st) != 0) return false;
        s.replacement->requireUnchangedSince(korvel::platform::identityOf(st));
        if (!korvel::platform::copyFileContents(s.held, s.replacement->descriptor())) return false;
    }
    s.fd = s.replacement->duplicate();
    return s.fd >= 0;
}

}  // namespace

TIFF* openForWriting(const std::string& name, const std::string& mode) {
    if (mode.empty() || (mode[0] != 'w' && mode[0] != 'a' && mode.rfind("r+", 0) != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    auto session = std::make_unique<WriteSession>();
    if (!openSession(*session, name, mode[0])) {
        const int error = errno;
        closeQuietly(session->fd);
        closeQuietly(session->held);
        errno = error;
        return nullptr;
    }
    errno = 0;
    TIFF* tif = TIFFClientOpen(name.c_str(), mode.c_str(), session.get(), readProc, writeProc, seekProc, closeProc,
                               sizeProc, mapProc, unmapProc);
    if (!tif) {
        const int error = errno;
        closeQuietly(session->fd);
        closeQuietly(session->held);
        errno = error;
        return nullptr;
    }
    TIFFSetFileno(tif, session->fd);
    sessions.emplace(tif, std::move(session));
    return tif;
}

bool closeWritingAll(TIFF* tif, int& error) {
    const auto found = sessions.find(tif);
    std::unique_ptr<WriteSession> session;
    if (found != sessions.end()) {
        session = std::move(found->second);
        sessions.erase(found);
    }
    // TIFFClose writes what is pending too, but tells nobody when it fails;
    // what was written is on the disk before the close reports success
    // (synced here when written in place, by the platform's writer else).
    errno = 0;
    bool written = TIFFGetMode(tif) == O_RDONLY ||
                   (TIFFFlush(tif) != 0 && (!session || session->replacement || ::fsync(TIFFFileno(tif)) == 0));
    if (session && session->readOrSeekFailed) {
        written = false;
        errno = EIO;
    }
    error = written ? 0 : errno;
    TIFFClose(tif);
    std::string why;
    if (written && session && session->replacement && !session->replacement->commit(&why)) {
        written = false;
        error = korvel::platform::failureCauseIn(why);
    }
    if (session) closeQuietly(session->held);
    return written;
}

void discardWriting(TIFF* tif) {
    const auto found = sessions.find(tif);
    std::unique_ptr<WriteSession> session;
    if (found != sessions.end()) {
        session = std::move(found->second);
        sessions.erase(found);
    }
    TIFFClose(tif);
    if (session) closeQuietly(session->held);
}

}  // namespace tiffgate
