#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/inputs/WmSource.h"

namespace corvanel::test {

// Binds every codec library the program binds at start-up (once per test program).
void BindCodecLibrariesOnce();

// tests/fixtures/<name>, and its bytes.
std::string FixturePath(const std::string& name);
std::vector<std::uint8_t> FixtureBytes(const std::string& name);

// A fixture stem as a test name ("flac-u8" -> "flac_u8").
std::string TestNameOf(std::string stem);

// Reads a whole run (BeginRead, ReadData until nothing comes, EndRead) in
// requests of `request` bytes; checks that no answer exceeds its request.
std::vector<std::uint8_t> ReadWholeRun(TAuInput& input, std::uint32_t request);
// A whole run of a source expected to fail part-way: what it delivered before
// the failure, and the failure's text (empty when the run ended normally).
struct TCutRun {
    std::vector<std::uint8_t> Data;
    std::string Failure;
};
TCutRun ReadRunToFailure(TAuInput& input, std::uint32_t request);
// Reads the rest of a run that is already open, without ending it.
std::vector<std::uint8_t> ReadRest(TAuInput& input, std::uint32_t request);
// The sample a run's failure names, from a run of its own: -1 when the run
// fails without naming one, -2 when it does not fail.
std::int64_t FailureSample(TAuInput& input);

// What a Windows Media source delivers from where it stands, up to `limit` bytes.
std::vector<std::uint8_t> ReadWmSource(TWmSource& source, std::size_t limit = SIZE_MAX);

// `part` is the bytes of `whole` from `offset` on; else says where they first differ.
::testing::AssertionResult SameBytesAt(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole,
                                       std::size_t offset);

// The input as a segment runs it: the file at `path` cut into `count`
// pieces, each run by a fresh input from `make` with StartSample and
// EndSample (the last to the end), joined into the straight run's bytes.
// The straight input must say it seeks without decoding from the start.
void ExpectFreshInputsOverSegmentsGiveTheStraightRun(const std::function<std::unique_ptr<TAuFileIn>()>& make,
                                                     const std::string& path, unsigned count = 9);

// A fixture of every kind the decoder table reads, with what its decoding
// is compared with: the source PCM of a lossless file, the codec's own
// decoder's or FFmpeg's output (16-bit) for a lossy one. A new format adds
// its row here, and the tests that convert one file of every kind follow.
struct TKindFixture {
    std::string Fixture;  // below tests/fixtures
    std::vector<std::uint8_t> (*Reference)();
    // The most any 16-bit sample may differ from the reference: 0 for a
    // lossless file, one step for a lossy one (float rounding).
    int Tolerance;
};
const std::vector<TKindFixture>& OneFixtureOfEachKind();

// The open file descriptors of this process, to see that nothing leaked.
int OpenDescriptorCount();
// The most address space this process has held so far (VmPeak), in bytes: a
// block a decoder asked for shows here even when it never touched it.
std::int64_t PeakVirtualBytes();

// The lines of `corvanel-convert --info` output that are tags: all but the
// format's own keys and the blank lines between files, sorted.
std::vector<std::string> InfoTagLines(const std::string& out);

// The message of the exception `action` raises; "(none)" when it raises none.
std::string FailureText(const std::function<void()>& action);
// The message of a ReadData outside a run.
std::string ReadOutsideRunFailure(TAuInput& input);

// Attaches the encoded bytes as a memory stream and reads two whole runs from
// it (the second needs the stream taken back to its start); detaches again.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> TwoRunsOverAttachedStream(
    TAuFileIn& input, std::vector<std::uint8_t> encoded, std::uint32_t request);

// A WAV file as libsndfile reads it: its format and its data chunk's bytes.
struct TWavReadBack {
    bool Opened = false;
    int Format = 0;
    int Channels = 0;
    int SampleRate = 0;
    std::vector<std::uint8_t> Data;
};
TWavReadBack ReadWavWithLibsndfile(const std::string& path);

// Converts the files with one job through the program's decoder table into
// WAV files in `folder`; answers the job's reports, "outcome: message" each.
std::vector<std::string> ConvertWithJob(const std::vector<std::string>& files, const std::string& folder);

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
