#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"

namespace corvanel::test {

// Binds every codec library the program binds at start-up (once per test program).
void BindCodecLibrariesOnce();

// tests/fixtures/<name>, and its bytes.
std::string FixturePath(const std::string& name);
std::vector<std::uint8_t> FixtureBytes(const std::string& name);

// Reads a whole run (BeginRead, ReadData until nothing comes, EndRead) in
// requests of `request` bytes; checks that no answer exceeds its request.
std::vector<std::uint8_t> ReadWholeRun(TAuInput& input, std::uint32_t request);
// Reads the rest of a run that is already open, without ending it.
std::vector<std::uint8_t> ReadRest(TAuInput& input, std::uint32_t request);

// The open file descriptors of this process, to see that nothing leaked.
int OpenDescriptorCount();

// Binds a library under another file name for the life of this object (a
// missing file shows the missing-library path, another library the
// missing-entry path) and binds it under its own name again afterwards.
class TLibraryRebind {
public:
    TLibraryRebind(TLibraryBinding& library, const std::string& fileName);
    TLibraryRebind(const TLibraryRebind&) = delete;
    TLibraryRebind& operator=(const TLibraryRebind&) = delete;
    ~TLibraryRebind();

private:
    TLibraryBinding& Library;
};

}  // namespace corvanel::test
