#include "audio/inputs/CodecLibraries.h"

#include "audio/inputs/DecoderTable.h"

namespace corvanel {

// The libraries are those the decoder table's rows name, so a new format's
// libraries are bound by adding its row.
void BindCodecLibraries() {
    for (TDecoderRow::TLibrary library : LibrariesOf(StandardDecoderTable())) library().Load();
}

void ReleaseCodecLibraries() {
    for (TDecoderRow::TLibrary library : LibrariesOf(StandardDecoderTable())) library().Release();
}

}  // namespace corvanel
