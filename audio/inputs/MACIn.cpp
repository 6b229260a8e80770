#include "audio/inputs/MACIn.h"

#include "audio/inputs/ModulePath.h"

namespace corvanel {

static_assert(kHoldsModuleSlots<ape::TMACEntries>);

TLibraryBinding& MACLibrary() {
    // Built on the first call, so static initializers elsewhere can use it in any order.
    static TLibraryBinding library(ModuleFilePath(MACModuleName), ape::TMACEntries::Names);
    return library;
}

TMACIn::TMACIn()
    : TModuleFileIn(MACLibrary(), MACModuleName,
                    {"The Stream is not opened", kDecodeBufferBytes, true}) {}

// Whole seconds, cut rather than rounded, as the decompressor counts them.
std::int32_t TMACIn::TotalTime() {
    std::lock_guard lock(OpenLock);
    // Raises what opening the file met, as the other format reads do.
    SampleRate();
    const TModuleFormat& format = StatedFormat();
    if (format.SampleRate <= 0) return 0;
    return static_cast<std::int32_t>(format.Samples / format.SampleRate);
}

}  // namespace corvanel
