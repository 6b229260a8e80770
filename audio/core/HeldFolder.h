#pragma once

#include <sys/types.h>

#include <string>

namespace corvanel {

// A folder that outputs go into, held open for as long as a batch runs. Files
// are made, renamed and removed relative to the held descriptor, so a folder
// moved away mid-run, or a link or another folder put in its place, cannot
// lead an output elsewhere; and since the name is checked against the held
// folder before each file and each commit, such a run fails its remaining
// files instead of filling the moved folder behind the user's back.
class THeldFolder {
public:
    // Raises EAuException with the system's reason when `path` cannot be
    // opened as a folder.
    explicit THeldFolder(const std::string& path);
    THeldFolder(const THeldFolder&) = delete;
    THeldFolder& operator=(const THeldFolder&) = delete;
    ~THeldFolder();

    int Handle() const { return FHandle; }
    // The name it was opened by, ending in "/".
    const std::string& Path() const { return FPath; }
    // The part of `name` below Path(), or empty when `name` does not lie below it.
    std::string Below(const std::string& name) const;
    // Empty while Path() still names the held folder; else why it does not,
    // as a reason to follow a failure's message.
    std::string LostReason() const;

private:
    int FHandle = -1;
    std::string FPath;
    dev_t Device = 0;
    ino_t Inode = 0;
};

}  // namespace corvanel
