#include "tests/support/DecoderTesting.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>

#include "audio/core/Stream.h"
#include "audio/inputs/CodecLibraries.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {

void BindCodecLibrariesOnce() {
    static const bool bound = [] {
        BindCodecLibraries();
        return true;
    }();
    (void)bound;
}

std::string FixturePath(const std::string& name) {
    return std::string(CORVANEL_FIXTURES) + "/" + name;
}

std::vector<std::uint8_t> FixtureBytes(const std::string& name) {
    return ReadFileBytes(FixturePath(name));
}

std::string TestNameOf(std::string stem) {
    for (char& ch : stem)
        if (ch == '-') ch = '_';
    return stem;
}

std::vector<std::uint8_t> ReadRest(TAuInput& input, std::uint32_t request) {
    std::vector<std::uint8_t> out;
    // Bounded: no fixture yields anywhere near this many calls.
    for (int calls = 0; calls < 10'000'000; ++calls) {
        const std::uint8_t* buffer = nullptr;
        std::uint32_t bytes = request;
        input.ReadData(buffer, bytes);
        if (bytes == 0) return out;
        EXPECT_LE(bytes, request);
        EXPECT_NE(buffer, nullptr);
        if (buffer == nullptr || bytes > request) return out;
        out.insert(out.end(), buffer, buffer + bytes);
    }
    ADD_FAILURE() << "the run did not end";
    return out;
}

std::vector<std::uint8_t> ReadWholeRun(TAuInput& input, std::uint32_t request) {
    input.BeginRead();
    std::vector<std::uint8_t> out = ReadRest(input, request);
    input.EndRead();
    return out;
}

int OpenDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::string FailureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(none)";
}

std::string ReadOutsideRunFailure(TAuInput& input) {
    return FailureText([&] {
        const std::uint8_t* buffer = nullptr;
        std::uint32_t bytes = 100;
        input.ReadData(buffer, bytes);
    });
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> TwoRunsOverAttachedStream(
    TAuFileIn& input, std::vector<std::uint8_t> encoded, std::uint32_t request) {
    TMemoryStream stream(std::move(encoded));
    input.AttachStream(&stream);
    auto first = ReadWholeRun(input, request);
    auto second = ReadWholeRun(input, request);
    input.AttachStream(nullptr);
    return {std::move(first), std::move(second)};
}

TLibraryRebind::TLibraryRebind(TLibraryBinding& library, const std::string& fileName) : Library(library) {
    Library.Load(fileName);
}

TLibraryRebind::~TLibraryRebind() {
    Library.Load();
}

}  // namespace corvanel::test
