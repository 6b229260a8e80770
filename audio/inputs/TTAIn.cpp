#include "audio/inputs/TTAIn.h"

#include <bit>
#include <cmath>

#include "audio/inputs/ModulePath.h"
#include "audio/inputs/PcmPacking.h"

namespace corvanel {

static_assert(kHoldsModuleSlots<tta::TTTAEntries>);

TLibraryBinding& TTALibrary() {
    static TLibraryBinding library(ModuleFilePath(TTAModuleName), tta::TTTAEntries::Names);
    return library;
}

void PackTTAValue(std::int32_t value, unsigned width, std::uint8_t* out) {
    if (width >= 1 && width <= 3) {
        pcm::PackInt(value, width, out);
        return;
    }
    if (width != 4) return;
    const float x = std::bit_cast<float>(value);
    std::int32_t v;
    if (!(x >= -1.0f)) {  // below -1.0, or not a number
        v = -2147483647 - 1;
    } else if (x >= 1.0f) {
        v = 2147483647;
    } else {
        v = static_cast<std::int32_t>(std::floor(static_cast<double>(x) * 2147483648.0));
    }
    pcm::PackInt(v, 4, out);
}

void PackTTAValues(const std::int32_t* values, std::size_t count, unsigned width, std::uint8_t* out) {
    if (width >= 1 && width <= 3) {
        pcm::PackInterleaved(values, count, width, out);
        return;
    }
    for (std::size_t i = 0; i < count; ++i, out += width) PackTTAValue(values[i], width, out);
}

// ---- TTTAIn -------------------------------------------------------------------

TTTAIn::TTTAIn()
    : TModuleFileIn(TTALibrary(), TTAModuleName, {"File for input is not opened!", 0, false}) {}

}  // namespace corvanel
