// The Monkey's Audio input and its decompressor module: bit-exact decoding
// against the source WAV files, the decode window, seeking, the error texts,
// and damaged files and a missing module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/MACIn.h"
#include "audio/inputs/TTAIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class MACTest : public ::testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    static std::unique_ptr<TMACIn> Open(const std::string& path) {
        auto input = std::make_unique<TMACIn>();
        input->SetFileName(path);
        return input;
    }
};

// An input whose window operations can be called one by one.
class TExposedMACIn : public TMACIn {
public:
    using TMACIn::SeekToSample;
};

struct FixtureCase {
    const char* Ape;
    const char* Source;
    std::uint32_t Bits;
    std::uint32_t Channels;
};

const FixtureCase Fixtures[] = {
    {"mac16s.ape", "src16s.wav", 16, 2},
    {"mac16m.ape", "src16m.wav", 16, 1},
    {"mac24s.ape", "src24s.wav", 24, 2},
};

TEST_F(MACTest, DecodesEveryLayoutToTheSourceSamplesWhateverTheRequestSize) {
    for (const FixtureCase& c : Fixtures) {
        const Bytes source = SourcePcm(PlatformFixture(c.Source));
        ASSERT_FALSE(source.empty());
        for (std::uint32_t request : {1u, 10u, 1000u, 8192u, 100000u}) {
            auto input = Open(PlatformFixture(c.Ape));
            EXPECT_EQ(input->BitsPerSample(), c.Bits) << c.Ape;
            EXPECT_EQ(input->Channels(), c.Channels) << c.Ape;
            EXPECT_EQ(input->SampleRate(), 44100u) << c.Ape;
            EXPECT_EQ(input->Size(), static_cast<std::int64_t>(source.size())) << c.Ape;
            const Bytes decoded = ReadWholeRun(*input, request);
            const std::uint32_t frameBytes = c.Bits / 8 * c.Channels;
            if (request < frameBytes) {
                // Whole frames only: a request below one frame ends the run at once.
                EXPECT_TRUE(decoded.empty()) << c.Ape << " request " << request;
            } else {
                EXPECT_TRUE(decoded == source) << c.Ape << " request " << request;
            }
        }
    }
}

TEST_F(MACTest, TheWindowHoldsWholeFramesOfTheDecodeBuffer) {
    struct Case {
        const char* Ape;
        std::uint32_t Request;
        std::uint32_t FirstBlock;
    };
    const Case cases[] = {
        {"mac24s.ape", 100000, 8190},  // 6-byte frames: 1365 of them fit
        {"mac16s.ape", 100000, 8192},
        {"mac16s.ape", 10, 8},         // cut to whole frames
        {"mac16m.ape", 11, 10},
    };
    for (const Case& c : cases) {
        auto input = Open(PlatformFixture(c.Ape));
        input->BeginRead();
        const std::uint8_t* buffer = nullptr;
        std::uint32_t bytes = c.Request;
        input->ReadData(buffer, bytes);
        EXPECT_EQ(bytes, c.FirstBlock) << c.Ape << " request " << c.Request;
        input->EndRead();
    }
}

TEST_F(MACTest, ModuleReportsTheFormatOfTheFile) {
    for (const FixtureCase& c : Fixtures) {
        const Bytes source = SourcePcm(PlatformFixture(c.Source));
        TAuFileStream file(PlatformFixture(c.Ape), TAuFileStream::fmOpenRead);
        TModuleDecoder decoder(MACLibrary(), file);
        const std::int64_t frames = static_cast<std::int64_t>(source.size()) / (c.Bits / 8 * c.Channels);
        EXPECT_EQ(decoder.Format().SampleRate, 44100) << c.Ape;
        EXPECT_EQ(decoder.Format().Bits, static_cast<std::int32_t>(c.Bits)) << c.Ape;
        EXPECT_EQ(decoder.Format().Channels, static_cast<std::int32_t>(c.Channels)) << c.Ape;
        EXPECT_EQ(decoder.Format().Samples, frames) << c.Ape;
    }
}

// An ID3v2 tag in front moves every frame: the table's offsets count from
// the header, and each frame's CRC is still checked.
TEST_F(MACTest, ATagInFrontOfTheHeaderIsSteppedOver) {
    Bytes tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 1, 3};  // 131 bytes of tag
    tagged.resize(tagged.size() + 131);
    const Bytes whole = ReadFileBytes(PlatformFixture("mac16s.ape"));
    tagged.insert(tagged.end(), whole.begin(), whole.end());
    TTempDir dir;
    WriteFileBytes(dir / "tagged.ape", tagged);
    EXPECT_TRUE(ReadWholeRun(*Open(dir / "tagged.ape"), 4096) == SourcePcm(PlatformFixture("src16s.wav")));
}

// Files from before version 3.98 lay their header out otherwise; the module
// leaves their container to FFmpeg's reader, and takes the blocks per frame
// their version implies (3.95 on: 294912). Two frames of no real audio
// behind a header of version 3.97, 22050 Hz stereo, 1000 blocks in the last.
TEST_F(MACTest, AFileFromBeforeVersion398IsReadByFfmpegsReaderOfTheContainer) {
    Bytes file = {'M', 'A', 'C', ' '};
    const auto le = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) file.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    le(3970, 2);   // version
    le(2000, 2);   // compression level
    le(32, 2);     // flags: the WAV header is made, not stored
    le(2, 2);      // channels
    le(22050, 4);  // sample rate
    le(0, 4);      // stored WAV header bytes
    le(0, 4);      // stored WAV tail bytes
    le(2, 4);      // frames
    le(1000, 4);   // blocks of the last frame
    le(40, 4);     // where the frames start: after this table
    le(40 + 64, 4);
    file.resize(file.size() + 2 * 64, 0x5A);
    TTempDir dir;
    WriteFileBytes(dir / "old.ape", file);
    TAuFileStream stream(dir / "old.ape", TAuFileStream::fmOpenRead);
    TModuleDecoder decoder(MACLibrary(), stream);
    EXPECT_EQ(decoder.Format().SampleRate, 22050);
    EXPECT_EQ(decoder.Format().Channels, 2);
    EXPECT_EQ(decoder.Format().Bits, 16);
    EXPECT_EQ(decoder.Format().FrameLength, 294912);
    EXPECT_EQ(decoder.Format().Samples, 294912 + 1000);
}

TEST_F(MACTest, SeekingDeliversFromTheNewBlockAndNothingLeftFromBefore) {
    const Bytes source = SourcePcm(PlatformFixture("src24s.wav"));
    const std::size_t frameBytes = 6;
    for (std::int64_t target : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1000}, std::int64_t{4409}}) {
        TMACIn input;
        input.SetFileName(PlatformFixture("mac24s.ape"));
        input.BeginRead();
        const std::uint8_t* buffer = nullptr;
        std::uint32_t bytes = 600;  // leaves most of the window unread
        input.ReadData(buffer, bytes);
        ASSERT_EQ(bytes, 600u);
        EXPECT_TRUE(input.Seek(target));
        const Bytes rest = ReadRest(input, 4096);
        input.EndRead();
        const Bytes expected(source.begin() + static_cast<std::ptrdiff_t>(target * frameBytes), source.end());
        EXPECT_TRUE(rest == expected) << "seek to " << target;
    }
    TExposedMACIn input;
    input.SetFileName(PlatformFixture("mac24s.ape"));
    input.BeginRead();
    std::int64_t beyond = 1'000'000;
    EXPECT_FALSE(input.SeekToSample(beyond));
    input.EndRead();
}

TEST_F(MACTest, ASampleRangeDeliversExactlyThoseFrames) {
    const Bytes source = SourcePcm(PlatformFixture("src16s.wav"));
    auto input = Open(PlatformFixture("mac16s.ape"));
    input->SetStartSample(1000);
    input->SetEndSample(1999);
    const Bytes decoded = ReadWholeRun(*input, 4096);
    const Bytes expected(source.begin() + 4000, source.begin() + 8000);
    EXPECT_TRUE(decoded == expected);
    EXPECT_EQ(input->StartSample(), 0);
    EXPECT_EQ(input->EndSample(), -1);
}

// 76000 blocks at 8000 Hz: 9.5 seconds, which rounding would make 10. The
// count stays known once a run has closed the file.
TEST_F(MACTest, TotalTimeCutsTheStatedLengthToWholeSecondsAlsoAfterARun) {
    auto input = Open(PlatformFixture("mac8k-two-frames.ape"));
    EXPECT_EQ(input->TotalTime(), 9);
    EXPECT_FALSE(ReadWholeRun(*input, 4096).empty());
    EXPECT_FALSE(input->IsOpen());
    EXPECT_EQ(input->TotalTime(), 9);

    TTempDir dir;
    input->SetFileName(dir / "missing.ape");
    EXPECT_EQ(FailureText([&] { input->TotalTime(); }), "Cannot open file " + dir / "missing.ape");
}

TEST(APEErrorText, EveryCodeHasItsTextAndOthersAreUndefined) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "OK"},
        {1000, "I/O read error"},
        {1001, "I/O write error"},
        {1002, "invalid input file"},
        {1003, "invalid output file"},
        {1004, "input file file too large"},
        {1005, "input file unsupported bit depth"},
        {1006, "input file unsupported sample rate"},
        {1007, "input file unsupported channel count"},
        {1008, "input file too small"},
        {1009, "invalid checksum"},
        {1010, "decompressing frame"},
        {1011, "initializing unmac"},
        {1012, "invalid function parameter"},
        {1013, "unsupported file type"},
        {2000, "insufficient memory"},
        {3000, "loading MAC.dll"},
        {3001, "loading MACinfo.dll"},
        {3002, "loading UnMAC.dll"},
        {4000, "user stopped processing"},
        {4001, "skipped..."},
        {5000, "bad parameter"},
        {6000, "APE compress too much data"},
        {7, "undefined (7)"},
        {-1, "undefined (-1)"},
        {1014, "undefined (1014)"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(APEErrorText(code), text) << code;
    }
}

TEST_F(MACTest, AFileWithItsHeaderZeroedRaisesTheModulesErrorAndLeavesTheInputClosed) {
    TTempDir dir;
    Bytes zeroedHeader = ReadFileBytes(PlatformFixture("mac16s.ape"));
    std::fill(zeroedHeader.begin(), zeroedHeader.begin() + 64, 0);
    WriteFileBytes(dir / "zeroed.ape", zeroedHeader);
    const int descriptors = OpenDescriptorCount();
    {
        const std::string path = dir / "zeroed.ape";
        auto input = Open(path);
        EXPECT_EQ(FailureText([&] { input->Channels(); }), "MACDll error: invalid input file") << path;
        EXPECT_FALSE(input->IsOpen()) << path;
        // A run over it starts, delivers nothing and ends.
        EXPECT_TRUE(ReadWholeRun(*input, 4096).empty()) << path;
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// A file cut inside a frame delivers the whole frames before the cut and
// ends early by the header's count: its frames are not damaged, only missing.
TEST_F(MACTest, ATruncatedFileEndsEarlyAfterItsWholeFrames) {
    struct Case {
        const char* Ape;
        double Kept;              // of the file's bytes
        std::int64_t Delivered;   // the blocks of the whole frames before the cut
        std::int64_t Stated;
    };
    const Case cases[] = {
        {"mac16s.ape", 2.0 / 3, 0, 6615},
        {"mac8k-two-frames.ape", 0.98, 73728, 73728 + 2272},  // the second frame's 862 bytes begin at 96.5 %
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ape);
        const Bytes straight = ReadWholeRun(*Open(PlatformFixture(c.Ape)), 4096);
        TTempDir dir;
        Bytes file = ReadFileBytes(PlatformFixture(c.Ape));
        file.resize(static_cast<std::size_t>(static_cast<double>(file.size()) * c.Kept));
        WriteFileBytes(dir / "cut.ape", file);
        auto input = Open(dir / "cut.ape");
        const TCutRun run = ReadRunToFailure(*input, 4096);
        EXPECT_EQ(run.Failure, EndsEarlyMessage(c.Delivered, c.Stated));
        EXPECT_EQ(run.Data.size(), static_cast<std::size_t>(c.Delivered) * input->Channels() * input->BitsPerSample() / 8);
        EXPECT_TRUE(std::equal(run.Data.begin(), run.Data.end(), straight.begin()));
    }
}

// Header fields whose length the frames cannot hold fail the file at once,
// where a decode would have passed a shorter file off as whole. The header
// follows a 52-byte descriptor: blocks per frame at 4, the last frame's
// blocks at 8, the frame count at 12; the seek table follows it.
TEST_F(MACTest, AHeaderWhoseLengthTheFramesCannotHoldIsRefused) {
    struct Case {
        const char* Name;
        std::size_t At;
        std::uint32_t Value;
    };
    const Case cases[] = {
        {"last frame of no blocks", 52 + 8, 0},
        {"last frame longer than the others", 52 + 8, 73729},
        {"second frame beyond the audio data", 52 + 24 + 4, 24356},
        {"frames out of order", 52 + 24 + 4, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes file = ReadFileBytes(PlatformFixture("mac8k-two-frames.ape"));
        for (int i = 0; i < 4; ++i) file[c.At + i] = static_cast<std::uint8_t>(c.Value >> (8 * i));
        TTempDir dir;
        WriteFileBytes(dir / "lying.ape", file);
        auto input = Open(dir / "lying.ape");
        EXPECT_EQ(FailureText([&] { input->Channels(); }),
                  "MACDll error: the header states a length its frames cannot hold");
        EXPECT_TRUE(ReadRunToFailure(*input, 4096).Data.empty());
    }
}

// The offset in a file (version 3.98 on: descriptor, header, seek table) of
// the lowest byte of frame `index`'s CRC. A frame is read as 32-bit words
// counted from the first frame, bytes reversed; the CRC is the first word
// after the frame's start within them.
std::size_t FrameCrcLowByte(const Bytes& file, std::size_t index) {
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::size_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
    };
    const std::size_t table = le32(8) + le32(12);
    const std::size_t first = le32(table);
    const std::size_t start = le32(table + 4 * index);
    const std::size_t skip = (start - first) % 4;
    const std::size_t k = skip + 3;  // the CRC's last byte, counted from the word holding the start
    return start - skip + (k & ~std::size_t{3}) + 3 - (k & 3);
}

struct ChecksumCase {
    const char* Ape;
    std::size_t Frame;          // the frame whose CRC is damaged
    std::int64_t FirstBlock;    // that frame's first block
};

// Every depth, and a damaged second frame after a sound first one.
const ChecksumCase kChecksumCases[] = {
    {"mac16s.ape", 0, 0},
    {"mac24s.ape", 0, 0},
    {"mac8k-two-frames.ape", 1, 73728},
};

// A frame whose PCM does not match its CRC fails its run, from the start or
// from a seek into it, after delivering only frames that matched; the
// frames before it still convert.
TEST_F(MACTest, AFrameWhoseCrcDoesNotMatchFails) {
    for (const ChecksumCase& c : kChecksumCases) {
        SCOPED_TRACE(c.Ape);
        const Bytes straight = ReadWholeRun(*Open(PlatformFixture(c.Ape)), 4096);
        Bytes file = ReadFileBytes(PlatformFixture(c.Ape));
        file[FrameCrcLowByte(file, c.Frame)] ^= 0x02;
        TTempDir dir;
        WriteFileBytes(dir / "damaged.ape", file);

        auto input = Open(dir / "damaged.ape");
        const std::size_t blockBytes = input->Channels() * input->BitsPerSample() / 8;
        const TCutRun run = ReadRunToFailure(*input, 4096);
        EXPECT_EQ(run.Failure, DamagedMessage(c.FirstBlock));
        EXPECT_LE(run.Data.size(), static_cast<std::size_t>(c.FirstBlock + 73728) * blockBytes);
        EXPECT_TRUE(std::equal(run.Data.begin(), run.Data.end(), straight.begin()));

        // Counted from the file's start, at the damaged frame's first block.
        input->SetStartSample(c.FirstBlock + 333);
        EXPECT_EQ(ReadRunToFailure(*input, 4096).Failure, DamagedMessage(c.FirstBlock));
        if (c.FirstBlock == 0) continue;
        input->SetStartSample(100);
        input->SetEndSample(c.FirstBlock - 1);
        const TCutRun before = ReadRunToFailure(*input, 4096);
        EXPECT_EQ(before.Failure, "");
        EXPECT_TRUE(before.Data == Bytes(straight.begin() + static_cast<std::ptrdiff_t>(100 * blockBytes),
                                         straight.begin() + static_cast<std::ptrdiff_t>(c.FirstBlock * blockBytes)));
    }
}

TEST_F(MACTest, AMissingEntryPointIsReportedByName) {
    {
        // Another library of the program: loaded, but none of the entry points.
        TLibraryRebind wrong(MACLibrary(), TTALibrary().FileName());
        TMACIn input;
        input.SetFileName(PlatformFixture("mac16s.ape"));
        const std::string message = FailureText([&] { input.Channels(); });
        EXPECT_NE(message.find("APEDecoder_Open"), std::string::npos) << message;
    }
    // Bound again: the input works.
    auto input = Open(PlatformFixture("mac16m.ape"));
    EXPECT_EQ(input->Channels(), 1u);
}

// Found by fuzzing: header fields that ask the demuxer for hundreds of
// megabytes before it reads what they describe. The file fails as a damaged
// one without the process ever holding such a block.
TEST_F(MACTest, HeaderFieldsCannotMakeTheDecoderAskForHugeBlocks) {
    const std::int64_t peak = PeakVirtualBytesWithFfmpegLoaded();
    auto input = Open(PlatformFixture("mac-oversized-header-fields.ape"));
    input->BeginRead();
    Bytes decoded;
    const std::string failure = ReadUntilFailure(*input, 4096, decoded);
    input->EndRead();
    EXPECT_EQ(input->StartFailure().rfind("MACDll error: ", 0), 0u) << input->StartFailure();
    EXPECT_TRUE(decoded.empty());
    EXPECT_LT(PeakVirtualBytes() - peak, 128 << 20);
}

// ---- Both decoder modules ------------------------------------------------------

// What the two modules' inputs are tested over: a file of two frames each,
// and the texts their modules give when the stream cannot be read.
struct TModuleCase {
    const char* Name;
    std::function<std::unique_ptr<TAuFileIn>()> Make;
    const char* File;
    std::size_t SecondFrameFromEnd;  // the second frame lies within these last bytes
    std::int64_t FirstFrameSamples;
    std::string OpenReadFailure;
    std::string BlockReadFailure;
    // A byte of the second frame whose change only the frame's CRC shows.
    std::function<std::size_t(const Bytes&)> SecondFrameCheckedByte;
};

const TModuleCase kModuleCases[] = {
    {"tta", [] { return std::make_unique<TTTAIn>(); }, "tta8k.tta", 300, 8359,
     "Unable to open TrueAudio-file! Error: \"read error\"",
     "Unable to get data block from TrueAudio-file! Error: \"read error\"",
     [](const Bytes& file) { return file.size() - 350; }},
    {"ape", [] { return std::make_unique<TMACIn>(); }, "mac8k-two-frames.ape", 800, 73728,
     "MACDll error: I/O read error", "MACDll error: I/O read error",
     [](const Bytes& file) { return FrameCrcLowByte(file, 1); }},
};

// A stream of memory whose reads fail with `error` from byte `failFrom` on.
class TFailingStream final : public TMemoryStream {
public:
    TFailingStream(std::vector<std::uint8_t> data, std::int64_t failFrom, int error)
        : TMemoryStream(std::move(data)), FailFrom(failFrom), Error(error) {}

    std::int64_t Read(void* buffer, std::int64_t count) override {
        if (Position() + count > FailFrom) {
            errno = Error;
            return -1;
        }
        return TMemoryStream::Read(buffer, count);
    }

private:
    std::int64_t FailFrom;
    int Error;
};

struct TCaught {
    std::string Message = "(none)";
    std::string Reason;
};

TCaught Catch(const std::function<void()>& action) {
    try {
        action();
    } catch (const EAuException& e) {
        return {e.what(), e.Reason()};
    }
    return {};
}

// A stream that cannot be read fails with the module's read failure and
// the system's reason beside it, whether in the header or after a frame
// was delivered, which stays delivered.
TEST(DecoderModules, AStreamThatCannotBeReadFailsWithTheSystemsReason) {
    BindCodecLibrariesOnce();
    for (const TModuleCase& c : kModuleCases) {
        const Bytes file = ReadFileBytes(PlatformFixture(c.File));
        const Bytes straight = ReadWholeRun(*[&] {
            auto input = c.Make();
            input->SetFileName(PlatformFixture(c.File));
            return input;
        }(), 4096);
        for (const int error : {EACCES, EMFILE, EIO}) {
            SCOPED_TRACE(std::string(c.Name) + " " + SystemReason(error));
            {
                TFailingStream header(file, 0, error);
                auto input = c.Make();
                input->AttachStream(&header);
                const TCaught caught = Catch([&] { input->Channels(); });
                EXPECT_EQ(caught.Message, c.OpenReadFailure);
                EXPECT_EQ(caught.Reason, SystemReason(error));
                EXPECT_FALSE(input->IsOpen());
            }
            TFailingStream secondFrame(file, static_cast<std::int64_t>(file.size() - c.SecondFrameFromEnd), error);
            auto input = c.Make();
            input->AttachStream(&secondFrame);
            input->BeginRead();
            Bytes delivered;
            const TCaught caught = Catch([&] {
                for (;;) {
                    const std::uint8_t* buffer = nullptr;
                    std::uint32_t bytes = 4096;
                    input->ReadData(buffer, bytes);
                    if (bytes == 0) break;
                    delivered.insert(delivered.end(), buffer, buffer + bytes);
                }
            });
            input->EndRead();
            EXPECT_EQ(caught.Message, c.BlockReadFailure);
            EXPECT_EQ(caught.Reason, SystemReason(error));
            const std::size_t frameBytes = input->Channels() * input->BitsPerSample() / 8;
            EXPECT_EQ(delivered.size(), static_cast<std::size_t>(c.FirstFrameSamples) * frameBytes);
            EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), straight.begin()));
        }
    }
}

// A damaged frame fails at its first sample, which the failure carries
// beside its text, after the frame before it.
TEST(DecoderModules, ADamagedFrameFailsAtItsFirstSample) {
    BindCodecLibrariesOnce();
    for (const TModuleCase& c : kModuleCases) {
        SCOPED_TRACE(c.Name);
        Bytes file = ReadFileBytes(PlatformFixture(c.File));
        file[c.SecondFrameCheckedByte(file)] ^= 0x02;
        TMemoryStream stream(file);
        auto input = c.Make();
        input->AttachStream(&stream);
        input->BeginRead();
        std::int64_t delivered = 0;
        std::int64_t sample = -2;
        const TCaught caught = Catch([&] {
            try {
                for (;;) {
                    const std::uint8_t* buffer = nullptr;
                    std::uint32_t bytes = 4096;
                    input->ReadData(buffer, bytes);
                    if (bytes == 0) break;
                    delivered += bytes;
                }
            } catch (const EAuException& e) {
                sample = e.Sample();
                throw;
            }
        });
        input->EndRead();
        EXPECT_EQ(caught.Message, DamagedMessage(c.FirstFrameSamples));
        EXPECT_EQ(sample, c.FirstFrameSamples);
        EXPECT_EQ(delivered, c.FirstFrameSamples * input->Channels() * input->BitsPerSample() / 8);
    }
}

// Lowers the limit of open descriptors to the lowest free one, so that the
// next open fails with EMFILE; restores it when destroyed.
class TDescriptorLimit {
public:
    TDescriptorLimit() {
        ::getrlimit(RLIMIT_NOFILE, &Saved);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit lowered = Saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    TDescriptorLimit(const TDescriptorLimit&) = delete;
    TDescriptorLimit& operator=(const TDescriptorLimit&) = delete;
    ~TDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &Saved); }

private:
    rlimit Saved{};
};

// A named file the system will not open fails as every input's does, with
// the system's reason: the input opens it, not the module.
TEST(DecoderModules, ANamedFileThatCannotBeOpenedFailsWithTheSystemsReason) {
    BindCodecLibrariesOnce();
    for (const TModuleCase& c : kModuleCases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string missing = dir / "missing";
        auto input = c.Make();
        input->SetFileName(missing);
        TCaught caught = Catch([&] { input->Channels(); });
        EXPECT_EQ(caught.Message, "Cannot open file " + missing);
        EXPECT_EQ(caught.Reason, SystemReason(ENOENT));

        // Naming the file opens it, so the limit holds while it is named.
        const std::string path = PlatformFixture(c.File);
        {
            TDescriptorLimit limit;
            input->SetFileName(path);
        }
        caught = Catch([&] { input->Channels(); });
        EXPECT_EQ(caught.Message, "Cannot open file " + path);
        EXPECT_EQ(caught.Reason, SystemReason(EMFILE));
        EXPECT_FALSE(input->IsOpen());
        // Nothing is left of the failure: the next run opens the file once it can.
        EXPECT_FALSE(ReadWholeRun(*input, 4096).empty());
        EXPECT_GT(input->Channels(), 0u);
    }
}

}  // namespace
}  // namespace corvanel::test
