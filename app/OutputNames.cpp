/*
 * Derives output names from source names and tells whether two names mean one file. Naming is
 * string work apart from an optional folder check, while identity goes by device and inode from
 * stat, which follows links. Nothing is created or cached, so an answer holds only for the moment
 * of the call.
 */
#include "app/OutputNames.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace corvanel {

std::string_view FinalComponent(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view ExtensionOf(std::string_view name) {
    const std::string_view last = FinalComponent(name);
    // Searching only the last component keeps a folder's dot out of it: "/a.b/c" has no extension,
    // and "x.tar.gz" gives ".gz".
    const std::size_t dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

bool IsRegularFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& name) {
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string OutputNameFor(const std::string& source, const std::string& outputFolder, bool folderSettled) {
    if (outputFolder.empty() || (!folderSettled && !IsFolder(outputFolder))) return source + ".wav";
    // No separator is added, so the folder must already end in "/": "/out/" and "/in/a.flac" give
    // "/out/a.flac.wav".
    return outputFolder + std::string(FinalComponent(source)) + ".wav";
}

std::string OutputIdentity(const std::string& name) {
    namespace fs = std::filesystem;
    // name[0, cut) holds the folders still to try, deepest first.
    for (std::size_t cut = name.size();;) {
        // For "/a/b/c.wav" where only "/a" exists, "/a/b" fails first, then "/a" matches and the
        // key is its device and inode followed by "/b/c.wav".
        const std::size_t slash = cut == 0 ? std::string::npos : name.rfind('/', cut - 1);
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
        const std::size_t rest = slash == std::string::npos ? 0 : slash + 1;
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" +
                   fs::path(name.substr(rest)).lexically_normal().string();
        if (slash == std::string::npos || slash == 0) break;
        cut = slash;
    }
    std::error_code error;
    const fs::path absolute = fs::absolute(name, error);
    return (error ? fs::path(name) : absolute).lexically_normal().string();
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace corvanel
