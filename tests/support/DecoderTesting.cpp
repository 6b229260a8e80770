/*
 * Runs audio inputs through whole, partial and failing reads and gathers the bytes, messages or
 * sample numbers that tests compare. ReadRest reads a run that is already open; ReadWholeRun and
 * FailureSample put BeginRead and EndRead round it, and TwoRunsOverAttachedStream repeats the
 * whole run on one stream. ReadRunToFailure keeps its own loop because it must hold on to what
 * came before an exception. The rest supplies fixtures with their references, process
 * measurements, a libsndfile reader and a conversion job.
 */
#include "tests/support/DecoderTesting.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <sstream>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/DecodeThread.h"
#include "audio/core/SegmentedInput.h"
#include "audio/core/Stream.h"
#include "tests/support/PlatformTesting.h"
#include "audio/inputs/CodecLibraries.h"
#include "audio/wave/WaveOut.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {

void BindCodecLibrariesOnce() {
    // A function-local static is initialised once, even when several threads arrive together, so
    // later calls skip the binding; if the binding throws, the next call tries again.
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
        // The EXPECT checks above record a failure and carry on, so this return keeps the insert
        // from reading through a null pointer or past the requested length.
        if (buffer == nullptr || bytes > request) return out;
        out.insert(out.end(), buffer, buffer + bytes);
    }
    ADD_FAILURE() << "the run did not end";
    return out;
}

// BeginRead stands outside the try block, so a failure there goes to the caller; a std::exception
// from ReadData becomes text instead, and EndRead still runs.
TCutRun ReadRunToFailure(TAuInput& input, std::uint32_t request) {
    TCutRun run;
    input.BeginRead();
    for (int calls = 0; calls < 10'000'000; ++calls) {
        const std::uint8_t* buffer = nullptr;
        std::uint32_t bytes = request;
        try {
            input.ReadData(buffer, bytes);
        } catch (const std::exception& e) {
            run.Failure = e.what();
            break;
        }
        if (bytes == 0 || buffer == nullptr) break;
        run.Data.insert(run.Data.end(), buffer, buffer + bytes);
    }
    input.EndRead();
    return run;
}

std::vector<std::uint8_t> ReadWmSource(TWmSource& source, std::size_t limit) {
    std::vector<std::uint8_t> out;
    std::span<const std::uint8_t> pcm;
    while (out.size() < limit && source.Next(pcm)) out.insert(out.end(), pcm.begin(), pcm.end());
    // The last block may run past the limit: with a limit of 10 and blocks of 8, two blocks give
    // 16 bytes, which are cut to 10.
    if (out.size() > limit) out.resize(limit);
    return out;
}

::testing::AssertionResult SameBytesAt(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole,
                                       std::size_t offset) {
    // The offset is checked first because the unsigned subtraction after it would wrap round for
    // an offset past the end. Passing this test also lets mismatch walk all of part without
    // leaving whole.
    if (offset > whole.size() || whole.size() - offset < part.size())
        return ::testing::AssertionFailure() << part.size() << " bytes from byte " << offset << " pass the end of "
                                             << whole.size();
    const auto at = whole.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto differ = std::mismatch(part.begin(), part.end(), at).first;
    if (differ == part.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the first difference at byte " << differ - part.begin();
}

void ExpectFreshInputsOverSegmentsGiveTheStraightRun(const std::function<std::unique_ptr<TAuFileIn>()>& make,
                                                     const std::string& path, unsigned count) {
    const std::unique_ptr<TAuFileIn> whole = make();
    whole->SetFileName(path);
    EXPECT_FALSE(whole->SeeksByDecoding());
    EXPECT_TRUE(whole->SizeExact());
    const std::vector<std::uint8_t> straight = ReadWholeRun(*whole, 4000);
    const std::int64_t samples = whole->TotalSamples();
    // ASSERT_EQ leaves the function on a mismatch, so no segment is compared with a straight run
    // of the wrong length.
    ASSERT_EQ(straight.size(), static_cast<std::size_t>(samples) * whole->FrameBytes());
    const std::vector<std::int64_t> cuts = SegmentBoundaries(samples, count);
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::unique_ptr<TAuFileIn> part = make();
        part->SetFileName(path);
        part->SetStartSample(cuts[i]);
        // EndSample is inclusive while the cuts are starts, hence the minus one: cuts 0, 100, 200
        // give samples 0 to 99, then 100 to the end, asked for with -1.
        part->SetEndSample(i + 2 == cuts.size() ? -1 : cuts[i + 1] - 1);
        const TCutRun run = ReadRunToFailure(*part, 1000);
        EXPECT_EQ(run.Failure, "") << "from " << cuts[i];
        EXPECT_EQ(run.Data.size(), static_cast<std::size_t>(cuts[i + 1] - cuts[i]) * whole->FrameBytes());
        joined.insert(joined.end(), run.Data.begin(), run.Data.end());
    }
    EXPECT_TRUE(joined == straight);
}

std::vector<std::uint8_t> ReadWholeRun(TAuInput& input, std::uint32_t request) {
    input.BeginRead();
    std::vector<std::uint8_t> out = ReadRest(input, request);
    input.EndRead();
    return out;
}

// The references are functions, not bytes, so a reference is read only when a test calls it;
// lambdas without captures convert to the plain function pointer in the row.
const std::vector<TKindFixture>& OneFixtureOfEachKind() {
    static const std::vector<TKindFixture> kinds = {
        // WMA itself, not PCM in ASF, so that FFmpeg's codecs load.
        {"platform/xing.mp3", [] { return FixtureBytes("platform/xing.ref.raw"); }, 1},
        {"platform/wmav2.wma", [] { return FixtureBytes("platform/wmav2.ref.raw"); }, 1},
        {"vorbis-2ch-48k.ogg", [] { return FixtureBytes("vorbis-2ch-48k.ref.raw"); }, 1},
        {"flac-s16-2ch-44k.flac", [] { return FixtureBytes("flac-s16-2ch-44k.raw"); }, 0},
        {"platform/tta16s.tta", [] { return SourcePcm(PlatformFixture("src16s.wav")); }, 0},
        {"platform/mac16s.ape", [] { return SourcePcm(PlatformFixture("src16s.wav")); }, 0},
        {"mpc-2ch-44k.mpc", [] { return FixtureBytes("mpc-2ch-44k.ref.raw"); }, 1},
        {"wv-s16-2ch-44k.wv", [] { return FixtureBytes("wv-s16-2ch-44k.raw"); }, 0},
        {"opus-2ch-48k.opus", [] { return FixtureBytes("opus-2ch-48k.ref.raw"); }, 1},
        {"m4a-alac-s16-2ch-44k.m4a", [] { return FixtureBytes("m4a-alac-s16-2ch-44k.raw"); }, 0},
        // The ffmpeg program (5.1) keeps the padding the encoder added after
        // the 13230 samples of the source, which the file's edit list leaves
        // out; the input ends where the edit list says.
        {"m4a-aac-2ch-44k.m4a",
         [] {
             std::vector<std::uint8_t> ffmpeg = FixtureBytes("m4a-aac-2ch-44k.ref.raw");
             // A frame is two channels of two bytes, so 13230 frames keep the first 52920 bytes.
             ffmpeg.resize(13230 * 4);
             return ffmpeg;
         },
         1},
        {"aiff-s16-2ch-44k.aiff", [] { return FixtureBytes("aiff-s16-2ch-44k.raw"); }, 0},
    };
    return kinds;
}

int OpenDescriptorCount() {
    int count = 0;
    // The iterator's own descriptor on the directory is counted too, so compare two counts rather
    // than reading one as exact.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::int64_t PeakVirtualBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The number starts after the seven characters of the label; stoll skips the blanks before
        // it and stops at the unit, so 2048 kB gives 2097152.
        if (line.rfind("VmPeak:", 0) == 0) return std::stoll(line.substr(7)) * 1024;  // stated in kB
    }
    return -1;
}

std::string FailureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(none)";
}

std::vector<std::string> InfoTagLines(const std::string& out) {
    static const char* const kFormatKeys[] = {"file=", "sample_rate=", "channels=",
                                               "bits_per_sample=", "samples=", "duration="};
    std::vector<std::string> tags;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Keys match only at the start of a line, so file=a.mp3 is dropped while title=file=
        // stays.
        const bool format = std::any_of(std::begin(kFormatKeys), std::end(kFormatKeys),
                                        [&](const char* key) { return line.starts_with(key); });
        if (!format && !line.empty()) tags.push_back(line);
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

std::int64_t FailureSample(TAuInput& input) {
    input.BeginRead();
    // Stays -2 unless an EAuException arrives, whose Sample is then the answer.
    std::int64_t sample = -2;
    try {
        ReadRest(input, 4096);
    } catch (const EAuException& e) {
        sample = e.Sample();
    }
    input.EndRead();
    return sample;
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
    // The stream lives only in this function, so the input is detached before returning and does
    // not keep a pointer to a destroyed object. ReadWholeRun ends the first run before the second
    // begins on the same stream.
    TMemoryStream stream(std::move(encoded));
    input.AttachStream(&stream);
    auto first = ReadWholeRun(input, request);
    auto second = ReadWholeRun(input, request);
    input.AttachStream(nullptr);
    return {std::move(first), std::move(second)};
}

TWavReadBack ReadWavWithLibsndfile(const std::string& path) {
    TWavReadBack r;
    SF_INFO info{};
    // unique_ptr calls sf_close only for a non-null handle, so a failed open simply returns with
    // Opened still false.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
    if (!file) return r;
    r.Opened = true;
    r.Format = info.format;
    r.Channels = info.channels;
    r.SampleRate = info.samplerate;
    // Raw reads take whole frames only.
    int sampleBytes = 0;
    // Any other sample format returns with Opened and the format fields set but Data empty, as no
    // frame size is known for it.
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_S8: sampleBytes = 1; break;
        case SF_FORMAT_PCM_16: sampleBytes = 2; break;
        case SF_FORMAT_PCM_24: sampleBytes = 3; break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: sampleBytes = 4; break;
        default: return r;
    }
    // Holds 4096 whole frames: 16-bit stereo gives 2 * 2 * 4096 = 16384 bytes.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(sampleBytes * info.channels) * 4096);
    for (sf_count_t n; (n = sf_read_raw(file.get(), buffer.data(), static_cast<sf_count_t>(buffer.size()))) > 0;)
        r.Data.insert(r.Data.end(), buffer.begin(), buffer.begin() + n);
    return r;
}

std::vector<std::string> ConvertWithJob(const std::vector<std::string>& files, const std::string& folder) {
    TDecodeThread job;
    job.SourceFiles = files;
    job.OutputFolder = folder + "/";
    job.Writer = std::make_unique<TWaveOut>();
    std::vector<std::string> reports;
    job.Observer = [&](const TJobReport& r) {
        // Indexed by the report's outcome, so the order here must follow the values of that enum.
        static const char* const kOutcomes[] = {"converted", "missing", "unsupported", "failed"};
        reports.push_back(std::string(kOutcomes[r.Outcome]) + ": " + r.Message);
    };
    job.Execute();
    return reports;
}

// The library is held by reference and loaded again in the destructor, so it must outlive this
// object.
TLibraryRebind::TLibraryRebind(TLibraryBinding& library, const std::string& fileName) : Library(library) {
    Library.Load(fileName);
}

TLibraryRebind::~TLibraryRebind() {
    Library.Load();
}

}  // namespace corvanel::test
