#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace corvanel {

// Prints each file's format and the tags its input read, one key=value a
// line; returns false when any file could not be read.
bool PrintFileInfo(const std::vector<std::string>& files, std::FILE* out);
// Prints the decoder table for the test scripts: a format a line, its name
// then its extensions, separated by tabs.
void PrintFormats(std::FILE* out);

}  // namespace corvanel
