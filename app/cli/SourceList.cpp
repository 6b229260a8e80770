#include "app/cli/SourceList.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "app/OutputNames.h"
#include "audio/inputs/DecoderTable.h"

namespace corvanel {
namespace {

struct TCloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct TCloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

void Walk(const std::string& folder, const std::string& relative, std::vector<TSource>& out) {
    const std::unique_ptr<DIR, TCloseDir> dir(::opendir(folder.c_str()));
    if (!dir) {
        out.push_back({folder, relative, std::string("Cannot read the folder: ") + std::strerror(errno)});
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) {
        out.push_back({folder, relative, std::string("Cannot read the folder: ") + std::strerror(errno)});
        return;
    }
    std::sort(names.begin(), names.end());
    const std::string prefix = folder.back() == '/' ? folder : folder + '/';
    for (const std::string& name : names) {
        const std::string path = prefix + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone since it was listed
        if (S_ISDIR(st.st_mode)) {
            Walk(path, relative + name + '/', out);
        } else if ((S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && IsRegularFile(path))) &&
                   FindDecoder(StandardDecoderTable(), path) != nullptr) {
            out.push_back({path, relative, {}});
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
    for (int c; (c = std::getc(in)) != EOF;) {
        if (static_cast<char>(c) != separator) {
            name += static_cast<char>(c);
        } else if (!name.empty()) {
            names.push_back(std::move(name));
            name.clear();
        }
    }
    if (std::ferror(in)) throw std::runtime_error("cannot read the list " + list + ": " + std::strerror(errno));
    if (!name.empty()) names.push_back(std::move(name));
    return names;
}

std::vector<TSource> GatherSources(const std::vector<std::string>& names, bool recursive) {
    std::vector<TSource> sources;
    for (const std::string& name : names) {
        if (recursive && IsFolder(name))
            Walk(name, {}, sources);
        else
            sources.push_back({name, {}, {}});
    }
    return sources;
}

}  // namespace corvanel
