#pragma once

namespace corvanel {

// Binds every codec library by file name; the program calls this at start-up,
// before any component exists, and releases them at the very end.
void BindCodecLibraries();
void ReleaseCodecLibraries();

}  // namespace corvanel
