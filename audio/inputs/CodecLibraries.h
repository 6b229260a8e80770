#pragma once

#include <string>
#include <vector>

namespace corvanel {

// Binds every codec library by file name; the program calls this at start-up,
// before any component exists, and releases them at the very end.
void BindCodecLibraries();
void ReleaseCodecLibraries();

// The sonames of the system's libraries the program binds at run time, once
// each: the decoder table's, then FFmpeg's (bound only when a file needs
// them), then the cue sheets' encoding detector. dpkg-shlibdeps cannot see them, so the package's Depends are made
// from this list (`corvanel-convert --list-libraries`).
std::vector<std::string> BoundSonames();

}  // namespace corvanel
