/*
 * Opens a folder once and records its device and inode, which LostReason later compares with
 * whatever the path names by then.
 */
#include "audio/core/HeldFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audio/core/AuException.h"

namespace corvanel {

THeldFolder::THeldFolder(const std::string& path) : FPath(path) {
    if (FPath.empty() || FPath.back() != '/') FPath += '/';
    // O_PATH: the folder needs no read permission to have files made in it.
    FHandle = ::open(FPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (FHandle < 0 || ::fstat(FHandle, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        if (FHandle >= 0) ::close(FHandle);
        throw EAuException("Cannot open the folder " + path, SystemReason(error));
    }
    Device = st.st_dev;
    Inode = st.st_ino;
}

THeldFolder::~THeldFolder() {
    ::close(FHandle);
}

std::string THeldFolder::Below(const std::string& name) const {
    // With FPath "/out/", the name "/out/a.wav" gives "a.wav", while "/out/" itself and
    // "/output/a.wav" give an empty string.
    if (name.size() <= FPath.size() || name.compare(0, FPath.size(), FPath) != 0) return {};
    return name.substr(FPath.size());
}

std::string THeldFolder::LostReason() const {
    struct stat st {};
    if (::stat(FPath.c_str(), &st) != 0) return SystemReason(errno);
    // The open descriptor keeps the inode from being reused, so a matching pair means the same
    // folder.
    if (st.st_dev != Device || st.st_ino != Inode) return "The output folder was moved or replaced";
    return {};
}

}  // namespace corvanel
