#pragma once

#include <string>

namespace corvanel {

// Where one of this program's own decoder modules is loaded from: beside the
// running executable or in ../lib from its folder (the installed layout, and
// the build tree's); failing both, the plain file name, which the dynamic
// loader looks up in the library path.
std::string ModuleFilePath(const std::string& fileName);

}  // namespace corvanel
