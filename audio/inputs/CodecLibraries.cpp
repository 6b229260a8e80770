#include "audio/inputs/CodecLibraries.h"

#include <functional>
#include <vector>

#include "audio/core/LibraryBinding.h"
#include "audio/inputs/FLACIn.h"
#include "audio/inputs/VorbisIn.h"
#include "audio/inputs/MPCIn.h"
#include "audio/inputs/MACIn.h"
#include "audio/inputs/TTAIn.h"

namespace corvanel {
namespace {

// One accessor per bound library; each input module adds its own here.
std::vector<std::reference_wrapper<TLibraryBinding>> AllLibraries() {
    return {
        FLACLibrary(),
        OggLibrary(),
        VorbisLibrary(),
        VorbisEncLibrary(),
        VorbisFileLibrary(),
        MPCLibrary(),
        MACLibrary(),
        TTALibrary(),
    };
}

}  // namespace

void BindCodecLibraries() {
    for (TLibraryBinding& library : AllLibraries()) library.Load();
}

void ReleaseCodecLibraries() {
    for (TLibraryBinding& library : AllLibraries()) library.Release();
}

}  // namespace corvanel
