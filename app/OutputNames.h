#pragma once

#include <string>
#include <string_view>

namespace corvanel {

// Name rules. Names are UTF-8 byte strings; "/" separates folders and ":" is an
// ordinary character.
std::string_view FinalComponent(std::string_view name);
std::string_view ExtensionOf(std::string_view name);
// The folder's name plus the source's final component plus ".wav"; beside the
// source when the folder is empty, or is not an existing folder unless
// `folderSettled` (a folder checked once at the start, whose loss must fail
// the files rather than send them elsewhere).
std::string OutputNameFor(const std::string& source, const std::string& outputFolder, bool folderSettled = false);
// The key two output names share when they would be one file: the device and
// inode of the deepest folder of the name that exists (links followed), and
// the rest of the name below it; so a link among the folders, made or not,
// cannot hide that two names meet. The name made absolute and normal when no
// folder of it exists.
std::string OutputIdentity(const std::string& name);
// True when both names lead to one file (any links followed).
bool SameFile(const std::string& a, const std::string& b);
bool IsRegularFile(const std::string& name);
bool IsFolder(const std::string& name);

}  // namespace corvanel
