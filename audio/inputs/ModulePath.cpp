#include "audio/inputs/ModulePath.h"

#include <unistd.h>

#include <array>
#include <climits>

namespace corvanel {
namespace {

std::string ExecutableFolder() {
    std::array<char, PATH_MAX> path{};
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    const std::string exe(path.data(), static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

std::string ModuleFilePath(const std::string& fileName) {
    const std::string folder = ExecutableFolder();
    // Only places fixed relative to the program: a path of the build that
    // made it (a folder under /tmp, say) would let an installed program
    // missing its modules load whatever that folder holds by then.
    if (!folder.empty()) {
        for (const std::string& candidate : {folder + "/" + fileName, folder + "/" CORVANEL_MODULE_DIR_FROM_BIN "/" + fileName}) {
            if (::access(candidate.c_str(), R_OK) == 0) return candidate;
        }
    }
    return fileName;
}

}  // namespace corvanel
