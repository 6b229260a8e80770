#include "audio/core/AuFileOut.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/TextCodec.h"

namespace corvanel {
namespace {

// Open existing, read and write, no sharing.
constexpr std::uint16_t fmAppend = TAuFileStream::fmOpenReadWrite | TAuFileStream::fmShareExclusive;
// Every field a header keeps its sizes in lies within this many bytes of the
// start (the append scan gives up after 8192), so restoring these bytes
// restores the header of an appended file.
constexpr std::int64_t kHeadBytes = 16384;
// A temporary name keeps this much of the final name, so that a stray one
// (left by a killed process) still says what it was for, within NAME_MAX.
constexpr std::size_t kKeptNameBytes = 200;

std::atomic<unsigned> TemporaryCounter{0};

}  // namespace

TAuFileOut::~TAuFileOut() {
    // The concrete output's TWorkerEnd has ended the worker by now, so
    // nothing is writing the file any more.
    DiscardOutputFile();
}

void TAuFileOut::SetFileName(const std::string& name) {
    FFileName = name;
    FWideFileName = Utf8ToUtf16(name);
}

void TAuFileOut::CreateOutputFile() {
    if (StreamAttached) return;
    const std::size_t slash = FFileName.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : FFileName.substr(0, slash + 1);
    const std::string final = FFileName.substr(folder.size()).substr(0, kKeptNameBytes);
    for (int attempt = 0;; ++attempt) {
        char unique[48];
        std::snprintf(unique, sizeof unique, ".%ld.%u.part", static_cast<long>(::getpid()), TemporaryCounter++);
        const std::string name = folder + "." + final + unique;
        // 0666 and the umask, as for any new file; the name is new, so no
        // link can lead the write elsewhere.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
    OwnStream = std::make_unique<TAuFileStream>(FFileName, fmAppend);
    Stream = OwnStream.get();
    FAppendedFrom = Stream->Size();
    FAppendedHead.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(FAppendedFrom, 0, kHeadBytes)), 0);
    if (Stream->Seek(0, TSeekOrigin::soBeginning) != 0 ||
        Stream->ReadFully(FAppendedHead.data(), static_cast<std::int64_t>(FAppendedHead.size())) !=
            static_cast<std::int64_t>(FAppendedHead.size())) {
        const int error = errno;
        ReleaseStream();
        throw EAuException("Cannot open file " + FFileName, SystemReason(error));
    }
}

void TAuFileOut::CommitOutputFile() {
    if (StreamAttached) return;
    if (!FTemporaryName.empty()) {
        if (::rename(FTemporaryName.c_str(), FFileName.c_str()) != 0) {
            const int error = errno;
            DiscardOutputFile();
            throw EAuException("Cannot create file " + FFileName, SystemReason(error));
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
        ::unlink(FTemporaryName.c_str());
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
    const auto* p = static_cast<const std::uint8_t*>(data);
    auto* handle = dynamic_cast<THandleStream*>(Stream);
    while (count > 0) {
        std::int64_t n = 0;
        if (handle != nullptr) {
            n = ::pwrite(handle->Handle(), p, static_cast<std::size_t>(count), offset);
            if (n < 0 && errno == EINTR) continue;
        } else {
            std::lock_guard lock(PositionedLock);
            n = Stream->Seek(offset, TSeekOrigin::soBeginning) == offset ? Stream->Write(p, count) : -1;
        }
        if (n <= 0) throw EAuException("Cannot write file " + FFileName, SystemReason(n < 0 ? errno : ENOSPC));
        p += n;
        offset += n;
        count -= n;
    }
}

void TAuFileOut::ReadAt(std::int64_t offset, void* data, std::int64_t count) {
    auto* p = static_cast<std::uint8_t*>(data);
    auto* handle = dynamic_cast<THandleStream*>(Stream);
    while (count > 0) {
        std::int64_t n = 0;
        if (handle != nullptr) {
            n = ::pread(handle->Handle(), p, static_cast<std::size_t>(count), offset);
            if (n < 0 && errno == EINTR) continue;
        } else {
            std::lock_guard lock(PositionedLock);
            n = Stream->Seek(offset, TSeekOrigin::soBeginning) == offset ? Stream->Read(p, count) : -1;
        }
        if (n <= 0) throw EAuException("Cannot read file " + FFileName, SystemReason(n < 0 ? errno : EIO));
        p += n;
        offset += n;
        count -= n;
    }
}

void TAuFileOut::ReleaseStream() noexcept {
    Stream = nullptr;
    OwnStream.reset();
}

}  // namespace corvanel
