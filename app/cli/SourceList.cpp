/*
 * Turns the names given to a batch into the ordered list of sources to convert. ReadNameList
 * splits a list file or standard input into names. GatherSources makes one entry of each name or,
 * when recursive, hands a folder to Walk, which appends to the same vector depth first. A folder
 * that cannot be read or a name too long becomes an entry with its Failure set, so the rest is
 * still gathered; an unreadable list raises instead.
 */
#include "app/cli/SourceList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "app/CueSplit.h"
#include "app/OutputNames.h"
#include "audio/core/AuException.h"
#include "audio/inputs/DecoderTable.h"

namespace corvanel {
namespace {

struct TCloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct TCloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

// A file found or named; one whose name the system cannot take whole fails in
// its place, rather than vanishing from the batch or passing for missing.
TSource FileSource(const std::string& path, const std::string& relative) {
    // PATH_MAX counts the terminating NUL, so a name of PATH_MAX - 1 bytes is the longest that
    // passes.
    if (path.size() >= PATH_MAX) return {path, relative, "Cannot read the file: " + SystemReason(ENAMETOOLONG)};
    return {path, relative, {}};
}

TSource FolderFailure(const std::string& folder, const std::string& relative, int error) {
    return {folder, relative, "Cannot read the folder: " + SystemReason(error)};
}

// Walks the folder open as `fd` (taken over, -1 when it could not be opened
// and errno says why). Its entries are reached relative to it, so a tree
// deeper than a whole name may be long is walked to its end.
void Walk(int fd, const std::string& folder, const std::string& relative, std::vector<TSource>& out) {
    const std::unique_ptr<DIR, TCloseDir> dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!dir) {
        // Saved before close, which may change errno. A failed fdopendir leaves the descriptor
        // ours to close; after success closedir does it.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        out.push_back(FolderFailure(folder, relative, error));
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) {
        out.push_back(FolderFailure(folder, relative, errno));
        return;
    }
    std::sort(names.begin(), names.end());
    // Owned by `dir`, which stays open through the recursion: each level of depth holds one
    // descriptor.
    const int at = ::dirfd(dir.get());
    const std::string prefix = folder.back() == '/' ? folder : folder + '/';
    for (const std::string& name : names) {
        const std::string path = prefix + name;
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since it was listed
        struct stat target {};
        // The first stat does not follow links, so a link to a folder fails this test, and the
        // next one takes a link only when its target is a regular file. For "music/a/b.wav" below
        // "music", Relative grows from empty to "a/".
        if (S_ISDIR(st.st_mode)) {
            Walk(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), path,
                 relative + name + '/', out);
        } else if ((S_ISREG(st.st_mode) ||
                    (S_ISLNK(st.st_mode) && ::fstatat(at, name.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode))) &&
                   (FindDecoder(StandardDecoderTable(), path) != nullptr || IsCueSheet(path))) {
            out.push_back(FileSource(path, relative));
            out.back().Walked = true;
        }
    }
}

}  // namespace

std::vector<std::string> ReadNameList(const std::string& list, bool nullSeparated) {
    std::unique_ptr<std::FILE, TCloseFile> owned;
    std::FILE* in = stdin;
    if (list != "-") {
        owned.reset(std::fopen(list.c_str(), "rb"));
        if (!owned) throw std::runtime_error("cannot read the list " + list + ": " + std::strerror(errno));
        in = owned.get();
    }
    const char separator = nullSeparated ? '\0' : '\n';
    std::vector<std::string> names;
    std::string name;
    // An int, so that a byte 0xff in a name is not taken for EOF.
    for (int c; (c = std::getc(in)) != EOF;) {
        if (static_cast<char>(c) != separator) {
            name += static_cast<char>(c);
        } else if (!name.empty()) {
            names.push_back(std::move(name));
            name.clear();
        }
    }
    if (std::ferror(in)) throw std::runtime_error("cannot read the list " + list + ": " + std::strerror(errno));
    // The last name may lack its separator.
    if (!name.empty()) names.push_back(std::move(name));
    return names;
}

std::vector<TSource> GatherSources(const std::vector<std::string>& names, bool recursive) {
    std::vector<TSource> sources;
    for (const std::string& name : names) {
        if (recursive && IsFolder(name))
            Walk(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), name, {}, sources);
        else
            sources.push_back(FileSource(name, {}));
    }
    return sources;
}

}  // namespace corvanel
