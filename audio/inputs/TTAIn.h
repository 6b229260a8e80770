#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/inputs/tta/TtaApi.h"

namespace corvanel {

// The file name of the TTA decoder module.
inline constexpr const char* TTAModuleName = "libcorvanel-tta.so";

// The decoder module, bound at program start with its entry points.
TLibraryBinding& TTALibrary();

class ETTAException : public std::runtime_error {
public:
    explicit ETTAException(const std::string& message) : std::runtime_error(message) {}
};

// A frame of the file failed its CRC or did not decode.
class ETTADamage : public ETTAException {
public:
    ETTADamage(const std::string& message, std::int64_t sample) : ETTAException(message), Sample(sample) {}
    // The first sample of the damaged frame, from the file's start.
    const std::int64_t Sample;
};

// Owns one decoder object of the module, built on a file descriptor that
// stays the caller's. Every call raises ETTAException when the module is not
// loaded, lacks the entry point, or reports a failure.
class TTTADecoder {
public:
    explicit TTTADecoder(int handle);
    TTTADecoder(const TTTADecoder&) = delete;
    TTTADecoder& operator=(const TTTADecoder&) = delete;
    ~TTTADecoder();

    std::int32_t GetNumChannels();
    std::int32_t GetBitsPerSample();
    std::int32_t GetSampleRate();
    // Samples per channel in the whole file; negative when not available.
    std::int32_t GetDataLength();
    // The next block's frame count (0 at the end) and its PCM as a WAV file
    // stores it; a damaged frame raises ETTADamage.
    std::int32_t GetBlock(const std::uint8_t*& pcm);
    // Makes the next block start at that sample frame.
    void Seek(std::int64_t sample);

private:
    std::int32_t GetValue(std::size_t slot, const char* label, const char* failureText);

    TTtaHandle Object = nullptr;
    int Handle;
};

// Packs one decoded value into `width` little-endian bytes: 8-bit samples
// unsigned, 16 and 24 bits the low bits of the value, and 4 bytes the value's
// bits read as a float of nominal range -1.0 .. 1.0 scaled by 2^31. Other
// widths write nothing.
void PackTTAValue(std::int32_t value, unsigned width, std::uint8_t* out);
// PackTTAValue over `count` values.
void PackTTAValues(const std::int32_t* values, std::size_t count, unsigned width, std::uint8_t* out);

// TTA files, decoded by the decoder module from a file descriptor. An
// attached stream is first copied into an unnamed temporary file. Blocks are
// decoded as a request needs them; the surplus is carried to the next
// request. Seeks land on the exact sample.
class TTTAIn : public TAuFileIn {
public:
    TTTAIn();

protected:
    std::unique_ptr<TOpenFile> OpenFile() override;
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

private:
    // The descriptor, the decoder reading it and the decoded surplus.
    struct TFile;
};

}  // namespace corvanel
