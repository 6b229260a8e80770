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
    std::string candidates[] = {
        folder.empty() ? std::string() : folder + "/" + fileName,
        folder.empty() ? std::string() : folder + "/../lib/" + fileName,
#ifdef CORVANEL_MODULE_BUILD_DIR
        std::string(CORVANEL_MODULE_BUILD_DIR) + "/" + fileName,
#endif
    };
    for (const std::string& candidate : candidates) {
        if (!candidate.empty() && ::access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return fileName;
}

}  // namespace corvanel
