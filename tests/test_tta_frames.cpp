// test-layer: inputs
// The TTA module's own frame decoder: files of every depth and channel count
// made by FFmpeg's encoder from sox's sources decode to the source samples
// exactly, and frames whose codes are wrong although their CRC is right fail
// as damaged or decode to garbage of the right length, never past their
// bytes (the sanitizer build sees any read beyond them).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/ByteOrder.h"
#include "audio/inputs/TTAIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 44100 Hz: the samples of every frame but the last.
constexpr std::int64_t kFrameLength = 44100 * 256 / 245;

// The CRC-32 the container uses (IEEE, reflected), bit by bit: a reference
// of its own, not the module's.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void PutCrc(Bytes& bytes, std::size_t from, std::size_t to) {
    bytes::PutLE32(bytes.data() + to, Crc32(bytes.data() + from, to - from));
}

// A TTA file taken apart: its header, and each frame's coded samples
// without the CRC. Joined again, every CRC is made to match, so that only
// the decoder can find what was changed.
struct TTtaParts {
    Bytes Header;  // 22 bytes
    std::vector<Bytes> Frames;

    static TTtaParts Split(const Bytes& file) {
        TTtaParts parts;
        parts.Header.assign(file.begin(), file.begin() + 22);
        const std::uint32_t rate = bytes::GetLE32(file.data() + 10);
        const std::uint32_t length = bytes::GetLE32(file.data() + 14);
        const std::int64_t frameLength = std::int64_t{rate} * 256 / 245;
        const auto frames = static_cast<std::size_t>((length + frameLength - 1) / frameLength);
        std::size_t at = 22 + 4 * frames + 4;
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint32_t size = bytes::GetLE32(file.data() + 22 + 4 * i);
            parts.Frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                      file.begin() + static_cast<std::ptrdiff_t>(at + size - 4));
            at += size;
        }
        return parts;
    }

    Bytes Join() const {
        Bytes file = Header;
        PutCrc(file, 0, 18);
        const std::size_t table = file.size();
        file.resize(table + 4 * Frames.size() + 4);
        for (std::size_t i = 0; i < Frames.size(); ++i)
            bytes::PutLE32(file.data() + table + 4 * i, static_cast<std::uint32_t>(Frames[i].size() + 4));
        PutCrc(file, table, table + 4 * Frames.size());
        for (const Bytes& frame : Frames) {
            const std::size_t start = file.size();
            file.insert(file.end(), frame.begin(), frame.end());
            file.resize(file.size() + 4);
            PutCrc(file, start, start + frame.size());
        }
        return file;
    }
};

class TTAFrames : public ::testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    // Makes `name`.wav with sox (a sweep, white, pink and brown noise and a
    // square wave, loud enough to clip: large codes and the whole range)
    // and `name`.tta from it with FFmpeg's encoder; answers the TTA file's path.
    static std::string Make(const TTempDir& dir, const std::string& name, int bits, int channels,
                            const std::string& seconds) {
        const std::string wav = dir / (name + ".wav");
        const std::string tta = dir / (name + ".tta");
        const TRunResult sox = Bash("sox -V1 -R -n -r 44100 -c " + std::to_string(channels) + " -b " +
                                    std::to_string(bits) + " " + Quote(wav) + " synth " + seconds +
                                    " sine 200-6000 whitenoise sine 440 pinknoise square 100 brownnoise gain -1");
        EXPECT_EQ(sox.Status, 0) << sox.Err;
        const TRunResult ffmpeg = Bash("ffmpeg -nostdin -v error -y -i " + Quote(wav) + " -c:a tta " + Quote(tta));
        EXPECT_EQ(ffmpeg.Status, 0) << ffmpeg.Err;
        return tta;
    }

    static std::unique_ptr<TTTAIn> Open(const std::string& path) {
        auto input = std::make_unique<TTTAIn>();
        input->SetFileName(path);
        return input;
    }

    // A whole run of the file; a failure to start it is the run's failure.
    static TCutRun Run(const TTempDir& dir, const Bytes& file) {
        WriteFileBytes(dir / "changed.tta", file);
        auto input = Open(dir / "changed.tta");
        TCutRun run = ReadRunToFailure(*input, 4096);
        if (run.Failure.empty()) run.Failure = input->StartFailure();
        return run;
    }
};

TEST_F(TTAFrames, EveryDepthAndChannelCountDecodesToTheSourceSamples) {
    struct Case {
        int Bits;
        int Channels;
        const char* Seconds;  // 2.5: two whole frames and a part; 0.1: a single part of one
    };
    const Case cases[] = {
        {8, 1, "2.5"},  {8, 2, "2.5"},  {8, 6, "2.5"},  {16, 1, "2.5"}, {16, 2, "2.5"},
        {16, 6, "2.5"}, {24, 1, "2.5"}, {24, 2, "2.5"}, {24, 6, "2.5"}, {16, 2, "0.1"},
    };
    TTempDir dir;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.Bits) + "-" + std::to_string(c.Channels) + "-" + c.Seconds;
        SCOPED_TRACE(name);
        const std::string tta = Make(dir, name, c.Bits, c.Channels, c.Seconds);
        const Bytes source = SourcePcm(dir / (name + ".wav"));
        ASSERT_FALSE(source.empty());
        auto input = Open(tta);
        EXPECT_EQ(input->BitsPerSample(), static_cast<std::uint32_t>(c.Bits));
        EXPECT_EQ(input->Channels(), static_cast<std::uint32_t>(c.Channels));
        const Bytes decoded = ReadWholeRun(*input, 4099);
        EXPECT_EQ(decoded.size(), source.size());
        EXPECT_TRUE(decoded == source);
    }
}

// A bit changed in the middle frame's codes, its CRC made to match: the
// frame fails where it starts, or its garbage, which differs from the
// source, fills exactly its samples;
// the frames around it decode as before either way, since every frame
// starts afresh.
TEST_F(TTAFrames, AChangedBitTheCrcDoesNotShowFailsTheFrameOrStaysInIt) {
    TTempDir dir;
    const std::string tta = Make(dir, "flip", 16, 2, "2.5");
    const Bytes source = SourcePcm(dir / "flip.wav");
    const TTtaParts whole = TTtaParts::Split(ReadFileBytes(tta));
    ASSERT_EQ(whole.Frames.size(), 3u);
    const std::size_t frameBytes = kFrameLength * 4;
    const std::size_t codeBytes = whole.Frames[1].size();
    int damaged = 0;
    int garbage = 0;
    for (std::size_t at = 0; at < codeBytes; at += codeBytes / 40) {
        for (const int bit : {0, 5}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
            TTtaParts parts = whole;
            parts.Frames[1][at] ^= static_cast<std::uint8_t>(1u << bit);
            const TCutRun run = Run(dir, parts.Join());
            const bool failed = !run.Failure.empty();
            (failed ? damaged : garbage) += 1;
            if (failed) {
                EXPECT_EQ(run.Failure, DamagedMessage(kFrameLength));
                ASSERT_EQ(run.Data.size(), frameBytes);
            } else {
                ASSERT_EQ(run.Data.size(), source.size());
                EXPECT_TRUE(std::equal(run.Data.begin() + 2 * frameBytes, run.Data.end(), source.begin() + 2 * frameBytes));
                // Every bit but the last byte's padding is part of a code.
                if (at + 1 < codeBytes) {
                    EXPECT_FALSE(std::equal(run.Data.begin() + frameBytes, run.Data.begin() + 2 * frameBytes,
                                            source.begin() + frameBytes));
                }
            }
            EXPECT_TRUE(std::equal(run.Data.begin(), run.Data.begin() + frameBytes, source.begin()));
        }
    }
    // A change in a unary part throws the codes after it out of step, and
    // they no longer end where the frame does; one in the bits below it
    // changes a value and what adapts to it.
    EXPECT_GT(damaged, 0);
    EXPECT_GT(garbage, 0);
}

// Codes that need more bits than their frame holds are damage, found
// without reading past the frame: a unary part that never ends, codes cut
// short, unary parts far longer than any sample needs, and a frame too
// small for one bit a value.
TEST_F(TTAFrames, CodesThatRunPastTheirFrameAreDamage) {
    TTempDir dir;
    const std::string tta = Make(dir, "codes", 16, 2, "2.5");
    const Bytes source = SourcePcm(dir / "codes.wav");
    const TTtaParts whole = TTtaParts::Split(ReadFileBytes(tta));
    ASSERT_EQ(whole.Frames.size(), 3u);
    const std::size_t size = whole.Frames[1].size();
    Bytes huge;
    while (huge.size() < size) huge.insert(huge.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00});
    struct Case {
        const char* Name;
        std::size_t Frame;
        Bytes Codes;
    };
    const Case cases[] = {
        {"a unary part to the end", 1, Bytes(size, 0xFF)},
        {"a unary part to the end of the first frame", 0, Bytes(whole.Frames[0].size(), 0xFF)},
        {"codes cut short", 1, Bytes(whole.Frames[1].begin(), whole.Frames[1].begin() + static_cast<std::ptrdiff_t>(size / 2))},
        {"unary parts longer than any sample needs", 1, huge},
        {"fewer bits than values", 1, Bytes(16, 0x00)},
        {"no codes at all", 1, Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTtaParts parts = whole;
        parts.Frames[c.Frame] = c.Codes;
        const TCutRun run = Run(dir, parts.Join());
        const auto start = static_cast<std::int64_t>(c.Frame) * kFrameLength;
        EXPECT_EQ(run.Failure, DamagedMessage(start));
        ASSERT_EQ(run.Data.size(), static_cast<std::size_t>(start) * 4);
        EXPECT_TRUE(std::equal(run.Data.begin(), run.Data.end(), source.begin()));
    }
}

// What the frame decoder does not take is refused when the file opens: an
// encrypted file (which needs a password), a format no encoder writes, a
// channel count TTA does not have, a depth the decoder does not read. A
// format field of 0 is read as plain, as FFmpeg read it.
TEST_F(TTAFrames, HeaderFieldsTheDecoderCannotTakeRefuseTheFile) {
    TTempDir dir;
    const std::string tta = Make(dir, "header", 16, 2, "0.1");
    const Bytes source = SourcePcm(dir / "header.wav");
    const TTtaParts whole = TTtaParts::Split(ReadFileBytes(tta));
    const std::string open = "Unable to open TrueAudio-file! Error: \"";
    struct Case {
        const char* Name;
        std::size_t Offset;  // of a 16-bit field
        std::uint16_t Value;
        std::string Failure;  // empty: the file decodes
    };
    const Case cases[] = {
        {"encrypted", 4, 2, open + "the file is encrypted, which is not supported\""},
        {"format 3", 4, 3, open + "Invalid data found when processing input\""},
        {"format 0", 4, 0, ""},
        {"no channels", 6, 0, open + "Invalid data found when processing input\""},
        {"17 channels", 6, 17, open + "Invalid data found when processing input\""},
        {"12 bits", 8, 12, open + "unsupported sample depth\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTtaParts parts = whole;
        bytes::PutLE16(parts.Header.data() + c.Offset, c.Value);
        WriteFileBytes(dir / "changed.tta", parts.Join());
        auto input = Open(dir / "changed.tta");
        if (c.Failure.empty()) {
            EXPECT_TRUE(ReadWholeRun(*input, 4096) == source);
        } else {
            EXPECT_EQ(FailureText([&] { input->Channels(); }), c.Failure);
            EXPECT_FALSE(input->IsOpen());
        }
    }
}

}  // namespace
}  // namespace corvanel::test
