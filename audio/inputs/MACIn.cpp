/*
 * Binds the Monkey's Audio module and passes it to the shared module input, adding only a duration
 * worked out from the decoder's format.
 */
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
                    {"The Stream is not opened", "MACDll error: invalid input file", kDecodeBufferBytes, true}) {}

// Whole seconds, cut rather than rounded, as the decompressor counts them.
std::int32_t TMACIn::TotalTime() {
    OpenInputFile();
    const TModuleDecoder* decoder = OpenDecoder();
    // Also keeps the division below from a zero rate.
    if (decoder == nullptr || decoder->Format().SampleRate <= 0) return 0;
    return static_cast<std::int32_t>(decoder->Format().Samples / decoder->Format().SampleRate);
}

}  // namespace corvanel
