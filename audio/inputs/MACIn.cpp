#include "audio/inputs/MACIn.h"

#include <mutex>
#include <utility>

#include "audio/core/AuException.h"
#include "audio/inputs/ModulePath.h"

namespace corvanel {
namespace {

using enum ape::TMACEntries::TSlot;

template <typename Fn>
Fn* Api(TTypedSlot<ape::TMACEntries, Fn> slot) {
    return MACLibrary().Entry<Fn>(slot);
}

}  // namespace

TLibraryBinding& MACLibrary() {
    static TLibraryBinding library(ModuleFilePath(MACModuleName), ape::TMACEntries::Names);
    return library;
}

std::string APEErrorText(std::int32_t code) {
    struct TEntry {
        std::int32_t Code;
        const char* Text;
    };
    static constexpr TEntry texts[] = {
        {0, "OK"},
        {1000, "I/O read error"},
        {1001, "I/O write error"},
        {1002, "invalid input file"},
        {1003, "invalid output file"},
        {1004, "input file file too large"},
        {1005, "input file unsupported bit depth"},
        {1006, "input file unsupported sample rate"},
        {1007, "input file unsupported channel count"},
        {1008, "input file too small"},
        {1009, "invalid checksum"},
        {1010, "decompressing frame"},
        {1011, "initializing unmac"},
        {1012, "invalid function parameter"},
        {1013, "unsupported file type"},
        {1020, "the header states a length its frames cannot hold"},
        {2000, "insufficient memory"},
        {3000, "loading MAC.dll"},
        {3001, "loading MACinfo.dll"},
        {3002, "loading UnMAC.dll"},
        {4000, "user stopped processing"},
        {4001, "skipped..."},
        {5000, "bad parameter"},
        {6000, "APE compress too much data"},
    };
    for (const TEntry& entry : texts) {
        if (entry.Code == code) return entry.Text;
    }
    return "undefined (" + std::to_string(code) + ")";
}

// ---- TAPEDecompress -----------------------------------------------------------

TAPEDecompress::TAPEDecompress(std::string fileName) : FileName(std::move(fileName)) {
    Handle = Api<TApeCreateFn>(slotCreate)(FileName.c_str(), &ErrorCode);
    if (ErrorCode != 0) {
        // The destructor does not run for an object whose constructor failed.
        if (Handle != nullptr) Api<TApeDestroyFn>(slotDestroy)(Handle);
        Handle = nullptr;
        throw EAPEException(ErrorCode);
    }
}

TAPEDecompress::~TAPEDecompress() {
    auto* destroy = reinterpret_cast<TApeDestroyFn*>(MACLibrary().Slot(slotDestroy));
    if (Handle != nullptr && destroy != nullptr) destroy(Handle);
}

std::int32_t TAPEDecompress::GetData(std::uint8_t* destination, std::int64_t blocks, std::int64_t& retrieved) {
    return Api<TApeGetDataFn>(slotGetData)(Handle, destination, blocks, &retrieved);
}

std::int64_t TAPEDecompress::GetInfo(std::int32_t item, std::int64_t parameter1, std::int64_t parameter2) {
    return Api<TApeGetInfoFn>(slotGetInfo)(Handle, item, parameter1, parameter2);
}

std::int32_t TAPEDecompress::SeekBlock(std::int64_t block) {
    return Api<TApeSeekFn>(slotSeek)(Handle, block);
}

// ---- TMACIn -------------------------------------------------------------------

TMACIn::TMACIn() {
    if (!MACLibrary().Loaded()) throw EAuException(std::string(MACModuleName) + " library could not be loaded.");
}

struct TMACIn::TFile final : TAuFileIn::TOpenFile {
    explicit TFile(std::string fileName) : Decompressor(std::move(fileName)) {}

    TAPEDecompress Decompressor;
    // A failure the decompressor reported while the window still got bytes:
    // those are delivered first, the failure is raised at the next refill.
    std::int32_t PendingError = 0;
    // The decompressor has delivered its last block. Kept apart from Ended,
    // which would drop the bytes still in the window.
    bool Exhausted = false;
};

std::unique_ptr<TAuFileIn::TOpenFile> TMACIn::OpenFile() {
    FFileValid = true;
    auto file = std::make_unique<TFile>(FileName());
    TAPEDecompress& decompressor = file->Decompressor;
    if (!decompressor.HasHandle()) {
        FFileValid = false;
        return nullptr;
    }
    FSize = decompressor.GetInfo(ape::apeInfoDataBytes);
    // The header's frame count and final frame length give the whole length.
    FSizeExact = FSize > 0;
    FSampleRate = static_cast<std::uint32_t>(decompressor.GetInfo(ape::apeInfoSampleRate));
    FBitsPerSample = static_cast<std::uint32_t>(decompressor.GetInfo(ape::apeInfoBitsPerSample));
    FChannels = static_cast<std::uint32_t>(decompressor.GetInfo(ape::apeInfoChannels));
    FFrameSpacing = std::max<std::int64_t>(1, decompressor.GetInfo(ape::apeInfoBlocksPerFrame));
    return file;
}

std::int32_t TMACIn::TotalTime() {
    OpenInputFile();
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) return 0;
    const auto milliseconds = static_cast<std::uint64_t>(file->Decompressor.GetInfo(ape::apeInfoLengthMs));
    return static_cast<std::int32_t>(milliseconds / 1000);
}

void TMACIn::Refill(TFile* opened) {
    const std::uint32_t frameBytes = FFrameBytes;
    const std::uint32_t limit = kDecodeBufferBytes - kDecodeBufferBytes % frameBytes;
    std::uint8_t* buffer = DecodeBuffer.Reserve(kDecodeBufferBytes);
    WindowStart = 0;
    WindowEnd = 0;
    if (opened == nullptr) return;
    TFile& file = *opened;
    if (file.PendingError != 0) Fail(file, std::exchange(file.PendingError, 0));
    if (file.Exhausted) return;
    while (WindowEnd < limit) {
        std::int64_t retrieved = 0;
        const std::int32_t error =
            file.Decompressor.GetData(buffer + WindowEnd, (kDecodeBufferBytes - WindowEnd) / frameBytes, retrieved);
        const std::int64_t bytes = retrieved * frameBytes;
        if (bytes > 0) WindowEnd += static_cast<std::uint32_t>(bytes);
        if (error != 0) {
            // A damaged file must not pass for a shorter one.
            if (WindowEnd == 0) Fail(file, error);
            file.PendingError = error;
            return;
        }
        if (bytes <= 0) {
            file.Exhausted = true;
            return;
        }
    }
}

void TMACIn::Fail(TFile& file, std::int32_t error) {
    if (error == ape::apeErrorInvalidChecksum || error == ape::apeErrorDecompressingFrame) {
        const std::int64_t block = file.Decompressor.GetInfo(ape::apeInfoDamagedBlock);
        if (block >= 0) throw EAuException(DamagedMessage(block));
    }
    throw EAPEException(error);
}

void TMACIn::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    if (!FActive) throw EAuException("The Stream is not opened");
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) Refill(OpenedFile<TFile>());
    Bytes -= Bytes % FFrameBytes;
    Buffer = DecodeBuffer.Take(WindowStart, WindowEnd, Bytes);
}

bool TMACIn::SeekToSample(std::int64_t& SampleNo) {
    WindowStart = 0;
    WindowEnd = 0;
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) return false;
    file->PendingError = 0;
    file->Exhausted = false;
    return file->Decompressor.SeekBlock(SampleNo) == 0;
}

}  // namespace corvanel
