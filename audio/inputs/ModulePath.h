#pragma once

#include <string>

namespace corvanel {

// Where one of this program's own decoder modules is loaded from: beside the
// running executable or in the modules' folder at its install path relative
// to the executables' folder (../lib/corvanel by default; the build tree
// mirrors it); failing both, the plain file name, which the dynamic
// loader looks up in the library path.
std::string ModuleFilePath(const std::string& fileName);

}  // namespace corvanel
