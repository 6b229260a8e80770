#include "audio/core/AuReader.h"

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
    if (FOwnStream != nullptr || FStream == nullptr) return;
    try {
        FStream->Seek(0, TSeekOrigin::soBeginning);
    } catch (...) {
    }
}

}  // namespace corvanel
