#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/core/LibraryBinding.h"
#include "audio/inputs/ModuleDecoder.h"
#include "audio/inputs/tta/TtaApi.h"

namespace corvanel {

// The file name of the TTA decoder module.
inline constexpr const char* TTAModuleName = "libcorvanel-tta.so";

// The decoder module, bound at program start with its entry points.
TLibraryBinding& TTALibrary();

// Packs one decoded value into `width` little-endian bytes: 8-bit samples
// unsigned, 16 and 24 bits the low bits of the value, and 4 bytes the value's
// bits read as a float of nominal range -1.0 .. 1.0 scaled by 2^31. Other
// widths write nothing.
void PackTTAValue(std::int32_t value, unsigned width, std::uint8_t* out);
// PackTTAValue over `count` values.
void PackTTAValues(const std::int32_t* values, std::size_t count, unsigned width, std::uint8_t* out);

// TTA files, decoded by the decoder module from the file or the attached
// stream. Frames are decoded as a request needs them, a request for part of
// a frame decoding the whole; the rest comes with the next requests. Seeks
// land on the exact sample.
class TTTAIn : public TModuleFileIn {
public:
    TTTAIn();
};

}  // namespace corvanel
