#pragma once

// References for the inputs decoded through FFmpeg: the PCM of a source WAV
// file as libsndfile reads it, and what the ffmpeg program decodes.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/core/AuInput.h"

namespace corvanel::test {

// tests/fixtures/platform/<name>
std::string PlatformFixture(const std::string& name);

// The samples of a PCM WAV file, read by libsndfile, as the bytes of a WAVE
// data chunk (little-endian, 8-bit unsigned).
std::vector<std::uint8_t> SourcePcm(const std::string& wavPath);

// What `ffmpeg -f s16le` decodes from a file, with `options` (for example
// "-ac 6") placed before the output; fails the test when nothing came.
std::vector<std::uint8_t> FfmpegS16(const std::string& path, const std::string& options = "");

// The largest difference between two runs of 16-bit samples, or -1 when their lengths differ.
int LargestDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// The virtual memory peak once the FFmpeg libraries are mapped, so that a
// test measuring what a decoder allocates does not count their loading.
std::int64_t PeakVirtualBytesWithFfmpegLoaded();

// Reads an open run until it ends or fails, keeping what came before a
// failure in `decoded`; returns the failure's message, or "(none)".
std::string ReadUntilFailure(TAuInput& input, std::uint32_t request, std::vector<std::uint8_t>& decoded);

}  // namespace corvanel::test
