/*
 * Supplies reference PCM from two decoders, libsndfile within the process and the ffmpeg program
 * through a pipe, and compares 16-bit runs against each other. SourcePcm rebuilds the bytes at the
 * file's own depth, while FfmpegS16 yields 16-bit samples, the form LargestDifference expects.
 * ReadUntilFailure collects the other side of a comparison from an input whose run the caller has
 * already begun.
 */
#include "tests/support/PlatformTesting.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/PcmPacking.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "tests/support/DecoderTesting.h"

namespace corvanel::test {

std::string PlatformFixture(const std::string& name) {
    return FixturePath("platform/" + name);
}

// VmPeak never falls, so the libraries have to be mapped before the baseline is taken; otherwise
// their size would show up in the difference a test measures later.
std::int64_t PeakVirtualBytesWithFfmpegLoaded() {
    // The modules bind the same libraries; once mapped here they are shared.
    EXPECT_NE(ff::Ffmpeg(), nullptr) << ff::LibraryMissingText;
    return PeakVirtualBytes();
}

std::vector<std::uint8_t> SourcePcm(const std::string& wavPath) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(wavPath.c_str(), SFM_READ, &info), sf_close);
    if (file == nullptr) {
        ADD_FAILURE() << "libsndfile cannot read " << wavPath;
        return {};
    }
    unsigned width = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8: width = 1; break;
        case SF_FORMAT_PCM_16: width = 2; break;
        case SF_FORMAT_PCM_24: width = 3; break;
        case SF_FORMAT_PCM_32: width = 4; break;
        default:
            ADD_FAILURE() << wavPath << " is not integer PCM";
            return {};
    }
    // libsndfile hands out every depth in the top bits of an int.
    std::vector<int> values(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t frames = sf_readf_int(file.get(), values.data(), info.frames);
    // Fewer frames may arrive than the header announced; the unread tail is cut off so that it
    // does not appear as silence.
    values.resize(static_cast<std::size_t>(frames) * info.channels);
    std::vector<std::uint8_t> pcm(values.size() * width);
    // The shift brings a sample back to its own depth: 16-bit 0x1234 arrives as 0x12340000 and is
    // moved down by 32 - 16 = 16 bits. At 32 bits the shift is 0.
    for (std::size_t i = 0; i < values.size(); ++i)
        pcm::PackInt(values[i] >> (32 - 8 * width), width, pcm.data() + i * width);
    return pcm;
}

int LargestDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return -1;
    int largest = 0;
    // Steps over whole 16-bit samples; an odd last byte is left out.
    for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
        // The casts restore the sign, and the subtraction is done in int, so even 32767 - (-32768)
        // = 65535 does not overflow.
        const int d = static_cast<std::int16_t>(bytes::GetLE16(a.data() + i)) -
                      static_cast<std::int16_t>(bytes::GetLE16(b.data() + i));
        largest = std::max(largest, std::abs(d));
    }
    return largest;
}

std::vector<std::uint8_t> FfmpegS16(const std::string& path, const std::string& options) {
    // The command goes through a shell: the quotes keep a path with spaces in one piece, while the
    // options stay bare so that "-ac 6" becomes two arguments. Standard output carries only
    // samples, as messages go to standard error.
    const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' " + options + " -f s16le - 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::uint8_t> out;
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    std::uint8_t buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.insert(out.end(), buffer, buffer + n);
    EXPECT_FALSE(out.empty()) << "ffmpeg decoded nothing from " << path;
    return out;
}

// Bytes are appended to what the caller's vector already holds, and they stay there when ReadData
// throws, because the lambda works on it by reference.
std::string ReadUntilFailure(TAuInput& input, std::uint32_t request, std::vector<std::uint8_t>& decoded) {
    return FailureText([&] {
        for (;;) {
            const std::uint8_t* buffer = nullptr;
            std::uint32_t bytes = request;
            input.ReadData(buffer, bytes);
            if (bytes == 0) return;
            decoded.insert(decoded.end(), buffer, buffer + bytes);
        }
    });
}

}  // namespace corvanel::test
