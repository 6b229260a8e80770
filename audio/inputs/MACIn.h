#pragma once

#include <cstdint>

#include "audio/core/LibraryBinding.h"
#include "audio/inputs/ModuleDecoder.h"
#include "audio/inputs/mac/MacApi.h"

namespace corvanel {

// The file name of the Monkey's Audio decompressor module.
inline constexpr const char* MACModuleName = "libcorvanel-mac.so";

// The decompressor module, bound at program start with its entry points.
TLibraryBinding& MACLibrary();

// Monkey's Audio files, decoded by the decompressor module from the file or
// the attached stream. PCM comes in whole blocks through an 8192-byte window.
class TMACIn : public TModuleFileIn {
public:
    static constexpr std::uint32_t kDecodeBufferBytes = 8192;

    TMACIn();

    std::int32_t TotalTime() override;
};

}  // namespace corvanel
