#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/inputs/mac/MacApi.h"

namespace corvanel {

// The file name of the Monkey's Audio decompressor module.
inline constexpr const char* MACModuleName = "libcorvanel-mac.so";

// The decompressor module, bound at program start with its five entry points.
TLibraryBinding& MACLibrary();

// The text of one of the decompressor's error codes ("undefined (<code>)"
// for a code it does not define).
std::string APEErrorText(std::int32_t code);

// A failure the decompressor reported by its error code.
class EAPEException : public std::runtime_error {
public:
    explicit EAPEException(std::int32_t code)
        : std::runtime_error("MACDll error: " + APEErrorText(code)), Code(code) {}
    const std::int32_t Code;
};

// Owns one decompressor of the module.
class TAPEDecompress {
public:
    // Opens the file; raises EAPEException when the module reports an error.
    explicit TAPEDecompress(std::string fileName);
    TAPEDecompress(const TAPEDecompress&) = delete;
    TAPEDecompress& operator=(const TAPEDecompress&) = delete;
    ~TAPEDecompress();

    bool HasHandle() const { return Handle != nullptr; }
    std::int32_t GetData(std::uint8_t* destination, std::int64_t blocks, std::int64_t& retrieved);
    std::int64_t GetInfo(std::int32_t item, std::int64_t parameter1 = 0, std::int64_t parameter2 = 0);
    std::int32_t SeekBlock(std::int64_t block);

private:
    TApeHandle Handle = nullptr;
    std::string FileName;
    std::int32_t ErrorCode = 0;
};

// Monkey's Audio files, decoded by the decompressor module, which opens the
// file by its name itself (an attached stream is not used). PCM comes in
// whole blocks through an 8192-byte window.
class TMACIn : public TAuFileIn {
public:
    static constexpr std::uint32_t kDecodeBufferBytes = 8192;

    TMACIn();

    std::int32_t TotalTime() override;

protected:
    std::unique_ptr<TOpenFile> OpenFile() override;
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

private:
    // The decompressor and what it has reported while the file is open.
    struct TFile;

    void Refill(TFile* file);
    // Raises the failure the decompressor reported: a damaged frame as the
    // damage at its first block, anything else by its code.
    [[noreturn]] static void Fail(TFile& file, std::int32_t error);

    TBlockBuffer DecodeBuffer;
};

}  // namespace corvanel
