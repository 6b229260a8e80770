#include "audio/core/AuFileOut.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <type_traits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/core/AuException.h"
#include "audio/core/TextCodec.h"

namespace corvanel {
namespace {

// Every field a header keeps its sizes in lies within this many bytes of the
// start (the append scan gives up after 8192), so restoring these bytes
// restores the header of an appended file.
constexpr std::int64_t kHeadBytes = 16384;
// A temporary name keeps this much of the final name, so that a stray one
// (left by a killed process) still says what it was for, within NAME_MAX.
constexpr std::size_t kKeptNameBytes = 200;

std::atomic<unsigned> TemporaryCounter{0};

// Gives `from` the name `to`, both relative to `folder`; the errno value of
// a failure, 0 on success. Without `noReplace` an entry of that name is
// replaced (a link as a link); with it an entry there, even one that came
// while the file was written, fails the step with EEXIST.
int CommitName(int folder, const std::string& from, const std::string& to, bool noReplace) {
    if (!noReplace) return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A file system without an exclusive rename (NFS) still makes a link
    // only where no entry is.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
        ::unlinkat(folder, from.c_str(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return errno;
    // Nor links: the look is as close to the rename as it can be.
    struct stat st {};
    if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

TAuFileOut::~TAuFileOut() {
    // A worker, where there was one, ended in TAsyncOutput's destructor, and
    // runs on callers' threads have returned: nothing writes the file any more.
    DiscardOutputFile();
}

void TAuFileOut::SetFileName(const std::string& name) {
    FFileName = name;
    FWideFileName = Utf8ToUtf16(name);
}

void TAuFileOut::CreateOutputFile() {
    if (StreamAttached) return;
    FOutputExisted = false;
    CheckPlace("Cannot create file " + FFileName);
    const std::string placed = PlacedName();
    const std::size_t slash = placed.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : placed.substr(0, slash + 1);
    const std::string final = placed.substr(folder.size()).substr(0, kKeptNameBytes);
    for (int attempt = 0;; ++attempt) {
        char unique[48];
        std::snprintf(unique, sizeof unique, ".%ld.%u.part", static_cast<long>(::getpid()), TemporaryCounter++);
        const std::string name = folder + "." + final + unique;
        // 0666 and the umask, as for any new file; the name is new, so no
        // link can lead the write elsewhere.
        const int fd = ::openat(FolderHandle(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            OwnStream = std::make_unique<THandleStream>(fd);
            Stream = OwnStream.get();
            FTemporaryName = name;
            return;
        }
        if (errno != EEXIST || attempt >= 100) throw EAuException("Cannot create file " + FFileName, SystemReason(errno));
    }
}

void TAuFileOut::OpenOutputFileForAppend() {
    if (StreamAttached) return;
    FOutputExisted = false;
    const std::string message = "Cannot open file " + FFileName;
    CheckPlace(message);
    const int fd = ::openat(FolderHandle(), PlacedName().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw EAuException(message, SystemReason(errno));
    OwnStream = std::make_unique<THandleStream>(fd);
    Stream = OwnStream.get();
    // Granting no sharing, as TAuFileStream's writers do: another of our
    // writers holding the file keeps this one out.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ReleaseStream();
        throw EAuException(message, SystemReason(error));
    }
    FAppendedFrom = Stream->Size();
    FAppendedHead.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(FAppendedFrom, 0, kHeadBytes)), 0);
    if (Stream->Seek(0, TSeekOrigin::soBeginning) != 0 ||
        Stream->ReadFully(FAppendedHead.data(), static_cast<std::int64_t>(FAppendedHead.size())) !=
            static_cast<std::int64_t>(FAppendedHead.size())) {
        const int error = errno;
        ReleaseStream();
        throw EAuException(message, SystemReason(error));
    }
}

void TAuFileOut::CommitOutputFile() {
    if (StreamAttached) return;
    if (!FTemporaryName.empty()) {
        std::string reason = FHeldFolder ? FHeldFolder->LostReason() : std::string();
        if (reason.empty()) {
            const int error = CommitName(FolderHandle(), FTemporaryName, PlacedName(), FNoReplace);
            if (error != 0) reason = SystemReason(error);
            FOutputExisted = FNoReplace && error == EEXIST;
        }
        if (!reason.empty()) {
            const std::string message = "Cannot rename " + TemporaryPath() + " to " + FFileName;
            DiscardOutputFile();
            throw EAuException(message, reason);
        }
        FTemporaryName.clear();
    }
    FAppendedFrom = -1;
    FAppendedHead.clear();
    ReleaseStream();
}

void TAuFileOut::DiscardOutputFile() noexcept {
    if (StreamAttached) return;
    if (!FTemporaryName.empty()) {
        ::unlinkat(FolderHandle(), FTemporaryName.c_str(), 0);
        FTemporaryName.clear();
    } else if (FAppendedFrom >= 0 && Stream != nullptr) {
        // Only what changed is put back, so that a file refused before
        // anything was written is not even touched.
        if (Stream->Size() != FAppendedFrom) Stream->SetSize(FAppendedFrom);
        std::vector<std::uint8_t> head(FAppendedHead.size());
        const auto length = static_cast<std::int64_t>(head.size());
        if (Stream->Seek(0, TSeekOrigin::soBeginning) == 0 &&
            (Stream->ReadFully(head.data(), length) != length || head != FAppendedHead) &&
            Stream->Seek(0, TSeekOrigin::soBeginning) == 0)
            Stream->Write(FAppendedHead.data(), length);
    }
    FAppendedFrom = -1;
    FAppendedHead.clear();
    ReleaseStream();
}

void TAuFileOut::WriteAt(std::int64_t offset, const void* data, std::int64_t count) {
    MoveAt(offset, static_cast<const std::uint8_t*>(data), count, "Cannot write file ", ENOSPC);
}

void TAuFileOut::ReadAt(std::int64_t offset, void* data, std::int64_t count) {
    MoveAt(offset, static_cast<std::uint8_t*>(data), count, "Cannot read file ", EIO);
}

template <typename Byte>
void TAuFileOut::MoveAt(std::int64_t offset, Byte* p, std::int64_t count, const char* failure, int shortError) {
    constexpr bool kWriting = std::is_const_v<Byte>;
    while (count > 0) {
        std::int64_t n = 0;
        if constexpr (kWriting) {
            n = Stream->WriteAt(offset, p, count);
        } else {
            n = Stream->ReadAt(offset, p, count);
        }
        // A short count with no error: a full disk when writing, an end
        // before what was written when reading.
        if (n <= 0) throw EAuException(failure + FFileName, SystemReason(n < 0 ? errno : shortError));
        p += n;
        offset += n;
        count -= n;
    }
}

void TAuFileOut::ReleaseStream() noexcept {
    Stream = nullptr;
    OwnStream.reset();
}

int TAuFileOut::FolderHandle() const {
    return FHeldFolder ? FHeldFolder->Handle() : AT_FDCWD;
}

std::string TAuFileOut::PlacedName() const {
    return FHeldFolder ? FHeldFolder->Below(FFileName) : FFileName;
}

void TAuFileOut::CheckPlace(const std::string& message) const {
    if (!FHeldFolder) return;
    if (PlacedName().empty()) throw EAuException(message, "Not in the output folder " + FHeldFolder->Path());
    const std::string lost = FHeldFolder->LostReason();
    if (!lost.empty()) throw EAuException(message, lost);
}

std::string TAuFileOut::TemporaryPath() const {
    return (FHeldFolder ? FHeldFolder->Path() : std::string()) + FTemporaryName;
}

}  // namespace corvanel
