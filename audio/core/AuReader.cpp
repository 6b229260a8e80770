/*
 * Binds a reader to an attached stream or to a file it opens and owns, and gives it positioned
 * reads.
 */
#include "audio/core/AuReader.h"

#include <cerrno>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"

namespace corvanel {

TAuReader::TAuReader(const TReaderSource& source, std::uint16_t mode) : FFileName(source.FileName) {
    if (source.Attached != nullptr) {
        FStream = source.Attached;
        return;
    }
    FOwnStream = std::make_unique<TAuFileStream>(source.FileName, mode);
    FStream = FOwnStream.get();
}

TAuReader::~TAuReader() {
    // FStream is null for PCM made in memory; a failed rewind is swallowed because an exception
    // leaving a destructor terminates the program.
    if (FOwnStream != nullptr || FStream == nullptr) return;
    try {
        FStream->Seek(0, TSeekOrigin::soBeginning);
    } catch (...) {
    }
}

std::int64_t TAuReader::ReadAt(std::int64_t offset, std::uint8_t* buffer, std::int64_t count) {
    if (Stream().Seek(offset, TSeekOrigin::soBeginning) != offset) return 0;
    std::int64_t done = 0;
    while (done < count) {
        // Cleared so an earlier call's error is not reported as this read's; EIO covers a failure
        // that sets none.
        errno = 0;
        const std::int64_t got = Stream().Read(buffer + done, count - done);
        if (got < 0) throw EAuException::ReadFailed(FileName(), errno != 0 ? errno : EIO);
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace corvanel
