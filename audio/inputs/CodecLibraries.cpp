#include "audio/inputs/CodecLibraries.h"

#include <algorithm>

#include "audio/inputs/DecoderTable.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/tags/CueSheet.h"

namespace corvanel {
namespace {

// A system library is bound by its versioned soname ("libFLAC.so.12"); the
// program's own decoder modules, which the package ships itself, by a path
// or by their unversioned file name (ModuleFilePath).
bool IsSystemSoname(const std::string& fileName) {
    return fileName.find('/') == std::string::npos && fileName.find(".so.") != std::string::npos;
}

}  // namespace

// The libraries are those the decoder table's rows name, so a new format's
// libraries are bound by adding its row.
void BindCodecLibraries() {
    for (TDecoderRow::TLibrary library : LibrariesOf(StandardDecoderTable())) library().Load();
}

void ReleaseCodecLibraries() {
    for (TDecoderRow::TLibrary library : LibrariesOf(StandardDecoderTable())) library().Release();
}

std::vector<std::string> BoundSonames() {
    std::vector<std::string> sonames;
    for (TDecoderRow::TLibrary library : LibrariesOf(StandardDecoderTable())) {
        if (IsSystemSoname(library().FileName())) sonames.push_back(library().FileName());
    }
    for (const std::string& soname : ff::LibraryNames()) {
        if (std::ranges::find(sonames, soname) == sonames.end()) sonames.push_back(soname);
    }
    // Bound by the first cue sheet whose text states no encoding.
    sonames.push_back(UchardetLibrary().FileName());
    return sonames;
}

}  // namespace corvanel
