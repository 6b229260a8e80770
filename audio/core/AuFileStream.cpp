#include "audio/core/AuFileStream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "audio/core/AuException.h"

namespace corvanel {
namespace {

enum class Sharing { none, readOnly, wide };

Sharing SharingOf(std::uint16_t mode) {
    const std::uint16_t share = mode & TAuFileStream::fmShareMask;
    // Exclusive locks are for writers: a reader that grants no sharing only
    // keeps writers out, so that two conversions of one file can run at once.
    if (share <= TAuFileStream::fmShareExclusive)
        return (mode & TAuFileStream::fmAccessMask) == TAuFileStream::fmOpenRead ? Sharing::readOnly : Sharing::none;
    if (share == TAuFileStream::fmShareDenyWrite) return Sharing::readOnly;
    return Sharing::wide;
}

// Applies the sharing rule to an open descriptor; false when another opener's
// grant forbids this one.
bool TakeShareLock(int fd, Sharing sharing) {
    switch (sharing) {
        case Sharing::none:
            return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        case Sharing::readOnly:
            return ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        case Sharing::wide:
            if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
            ::flock(fd, LOCK_UN);
            return true;
    }
    return false;
}

int OpenByMode(const std::string& fileName, std::uint16_t mode) {
    if (mode == TAuFileStream::fmCreate) {
        // Lock before emptying, so that a file another writer holds is not cut.
        const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) throw EAuException("Cannot create file " + fileName, SystemReason(errno));
        if (!TakeShareLock(fd, Sharing::none) || ::ftruncate(fd, 0) != 0) {
            const int error = errno;
            ::close(fd);
            throw EAuException("Cannot create file " + fileName, SystemReason(error));
        }
        return fd;
    }
    int flags;
    switch (mode & TAuFileStream::fmAccessMask) {
        case TAuFileStream::fmOpenRead: flags = O_RDONLY; break;
        case TAuFileStream::fmOpenWrite: flags = O_WRONLY; break;
        case TAuFileStream::fmOpenReadWrite: flags = O_RDWR; break;
        default: throw EAuException("Cannot open file " + fileName);
    }
    const int fd = ::open(fileName.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw EAuException("Cannot open file " + fileName, SystemReason(errno));
    if (!TakeShareLock(fd, SharingOf(mode))) {
        const int error = errno;
        ::close(fd);
        throw EAuException("Cannot open file " + fileName, SystemReason(error));
    }
    return fd;
}

}  // namespace

TAuFileStream::TAuFileStream(const std::string& fileName, std::uint16_t mode)
    : THandleStream(OpenByMode(fileName, mode)) {}

}  // namespace corvanel
