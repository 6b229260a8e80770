#pragma once

// The TTA decoder module (libcorvanel-tta.so): the decoder modules' common
// interface (ModuleApi.h) under the prefix TTADecoder. Its failures read
// "Unable to open TrueAudio-file! Error: "REASON"" while opening and
// "Unable to get data block from TrueAudio-file! Error: "REASON"" after.

#include <cstdint>

#include "audio/inputs/ModuleApi.h"

CORVANEL_DECLARE_DECODER_MODULE(TTADecoder)

namespace corvanel {

// The samples of every TTA frame but the last: 256/245 of a second.
inline std::int64_t TtaFrameLength(std::uint32_t sampleRate) {
    return std::int64_t{sampleRate} * 256 / 245;
}

}  // namespace corvanel

namespace corvanel::tta {

#define CORVANEL_TTA_ENTRIES(X) CORVANEL_DECODER_MODULE_ENTRIES(TTADecoder, X)
CORVANEL_BINDING_TABLE(TTTAEntries, CORVANEL_TTA_ENTRIES);

}  // namespace corvanel::tta
