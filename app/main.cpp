// Until the window exists, the program binds its codec libraries and says
// which kinds of file it can convert.
#include <cstdio>

#include "app/DecodeThread.h"
#include "audio/core/AuException.h"
#include "audio/inputs/CodecLibraries.h"

int main() {
    using namespace corvanel;
    BindCodecLibraries();
    std::printf("Corvanel converts these kinds of file to WAV:\n");
    for (const TDecoderRow& row : StandardDecoderTable()) {
        try {
            row.Create();
            std::printf("  %-6s ready\n", row.Extension.c_str());
        } catch (const EAuException& e) {
            std::printf("  %-6s not available: %s\n", row.Extension.c_str(), e.what());
        }
    }
    ReleaseCodecLibraries();
    return 0;
}
