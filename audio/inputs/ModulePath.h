#pragma once

#include <string>

namespace corvanel {

// Where one of this program's own decoder modules is loaded from: beside the
// running executable, in ../lib from its folder (the installed layout), or in
// the build tree's lib/; failing all, the plain file name, which the dynamic
// loader looks up in the library path.
std::string ModuleFilePath(const std::string& fileName);

}  // namespace corvanel
