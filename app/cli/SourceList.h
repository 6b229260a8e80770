#pragma once

#include <string>
#include <vector>

namespace corvanel {

// One name to convert, in the order the names were given and found.
struct TSource {
    std::string Name;
    // Below the output folder: the folders between the folder named with -r
    // and this file ("a/b/"), empty for a name given as it is.
    std::string Relative;
    // Non-empty: a folder of the tree that could not be read; reported as
    // failed in its place.
    std::string Failure;
    // Found by -r below a folder named, rather than named itself.
    bool Walked = false;
};

// Reads a list of names for --files-from ("-": standard input), one a line or
// NUL-separated; empty entries are ignored. Raises std::runtime_error with
// the system's reason when the list cannot be read.
std::vector<std::string> ReadNameList(const std::string& list, bool nullSeparated);

// The sources the names give. With `recursive` a folder is replaced by the
// files of the decoder table's extensions and the cue sheets (.cue) below it, in byte order of their
// names, each folder's content where the folder sorts; links to folders are
// not followed (a folder named itself may be one); the walk goes below any
// depth. Without it, and for every other name, the name stays as it is, for
// the conversion to report. A file whose name is too long for the system to
// open (PATH_MAX bytes or more) gets a failure of its own.
std::vector<TSource> GatherSources(const std::vector<std::string>& names, bool recursive);

}  // namespace corvanel
