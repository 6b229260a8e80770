// WAV header layouts, size patching past 32 bits, and the append scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/wave/WaveHeader.h"

namespace corvanel::wav {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds expected bytes from a readable description: four-character tags in
// quotes and hexadecimal bytes, for example "\"RIFF\" 0C 04 00 00".
Bytes Spell(const std::string& text) {
    Bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '"') {
            // The text between the quotes is copied as it stands, spaces included, so "fmt " keeps
            // the trailing space that belongs to its id. Both quotes have to be there: the search
            // for the closing one starts just past the opening one.
            const std::size_t end = text.find('"', i + 1);
            out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       text.begin() + static_cast<std::ptrdiff_t>(end));
            i = end + 1;
        } else {
            // The step is two characters whatever was parsed, so each byte needs both digits:
            // "04", not "4". Spaces between bytes are optional.
            out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

// The two GUID strings differ in their first byte alone, 01 or 03. That is the same number that
// stands as the format tag in the plain fmt chunks below, where extensible headers have FE FF
// instead.
const std::string PcmGuid = "01 00 00 00 00 00 10 00 80 00 00 AA 00 38 9B 71";
const std::string FloatGuid = "03 00 00 00 00 00 10 00 80 00 00 AA 00 38 9B 71";

// Params list the type, rate, channels, bits per sample, ADPCM block size and data size in bytes.
// For ADPCM the size is that of the 16-bit samples going in, not of the file: 3000 bytes of mono
// are 1500 samples. The PCM and float cases carry a block size of 512 too, but nothing in their
// expected bytes depends on it.
struct LayoutCase {
    const char* Name;
    THeaderParams Params;
    std::string Expected;
};

class HeaderLayout : public testing::TestWithParam<LayoutCase> {};

// BuildHeader makes the bytes and LayoutOf names the places to patch later. The test holds the two
// to each other, since an offset that disagrees with the real header would make a later patch
// overwrite something else.
TEST_P(HeaderLayout, MatchesTheHandWrittenBytes) {
    const LayoutCase& c = GetParam();
    const Bytes header = BuildHeader(c.Params);
    EXPECT_EQ(header, Spell(c.Expected));
    const TWavLayout layout = LayoutOf(c.Params);
    EXPECT_EQ(layout.DataStartOffset, static_cast<std::int64_t>(header.size()));
    // The header ends with the data chunk's size field, so that field is its last four bytes: 40
    // in a 44-byte PCM header.
    EXPECT_EQ(layout.DataSizeOffset, layout.DataStartOffset - 4);
    // These sizes all fit in 32 bits, so no header here has a ds64 chunk, and -1 stands for a
    // field that is absent.
    EXPECT_EQ(layout.Ds64Offset, -1);
    // The count to patch is the fact chunk's, where the header has one.
    const Bytes fact = Spell("\"fact\" 04 00 00 00");
    // The pattern holds the id and the chunk's own size of 4, so the count lies 8 bytes after the
    // match. With a 20-byte fmt chunk the fact chunk starts at 12 + 28 = 40 and its count at 48.
    const auto at = std::search(header.begin(), header.end(), fact.begin(), fact.end());
    EXPECT_EQ(layout.FactCountOffset, at == header.end() ? -1 : (at - header.begin()) + 8);
}

// The RIFF size is the header less its first 8 bytes, plus the data. Pcm16Stereo gives 36 + 1000 =
// 1036, spelled 0C 04 00 00, and Ext24Stereo 60 + 6000 = 6060, spelled AC 17 00 00. In the ADPCM
// cases the data size is whole blocks, while the fact count is the exact number of samples:
// ImaMonoDefaultBlock has 512 bytes of data but a count of 1500. Its byte rate is 43 blocks × 512
// = 22016, spelled 00 56 00 00.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderLayout,
    testing::Values(
        LayoutCase{"Pcm16Stereo", {wtPCM, 44100, 2, 16, 512, 1000},
                   "\"RIFF\" 0C 04 00 00 \"WAVE\" \"fmt \" 10 00 00 00 01 00 02 00 44 AC 00 00 10 B1 02 00 "
                   "04 00 10 00 \"data\" E8 03 00 00"},
        LayoutCase{"Pcm8Mono", {wtPCM, 8000, 1, 8, 512, 500},
                   "\"RIFF\" 18 02 00 00 \"WAVE\" \"fmt \" 10 00 00 00 01 00 01 00 40 1F 00 00 40 1F 00 00 "
                   "01 00 08 00 \"data\" F4 01 00 00"},
        LayoutCase{"Ext24Stereo", {wtExtPCM, 48000, 2, 24, 512, 6000},
                   "\"RIFF\" AC 17 00 00 \"WAVE\" \"fmt \" 28 00 00 00 FE FF 02 00 80 BB 00 00 00 65 04 00 "
                   "06 00 18 00 16 00 18 00 03 00 00 00 " + PcmGuid + " \"data\" 70 17 00 00"},
        LayoutCase{"Ext16SixChannels", {wtExtPCM, 48000, 6, 16, 512, 1200},
                   "\"RIFF\" EC 04 00 00 \"WAVE\" \"fmt \" 28 00 00 00 FE FF 06 00 80 BB 00 00 00 CA 08 00 "
                   "0C 00 10 00 16 00 10 00 3F 00 00 00 " + PcmGuid + " \"data\" B0 04 00 00"},
        LayoutCase{"Ext16EightChannelsAre7Point1WithSides", {wtExtPCM, 48000, 8, 16, 512, 1600},
                   "\"RIFF\" 7C 06 00 00 \"WAVE\" \"fmt \" 28 00 00 00 FE FF 08 00 80 BB 00 00 00 B8 0B 00 "
                   "10 00 10 00 16 00 10 00 3F 06 00 00 " + PcmGuid + " \"data\" 40 06 00 00"},
        LayoutCase{"Ext16ThreeChannels", {wtExtPCM, 44100, 3, 16, 512, 600},
                   "\"RIFF\" 94 02 00 00 \"WAVE\" \"fmt \" 28 00 00 00 FE FF 03 00 44 AC 00 00 98 09 04 00 "
                   "06 00 10 00 16 00 10 00 00 00 00 00 " + PcmGuid + " \"data\" 58 02 00 00"},
        // 1500 samples / 1017 per block rounds to 1 block; 44100 div 1017 = 43 blocks a second.
        LayoutCase{"ImaMonoDefaultBlock", {wtDVIADPCM, 44100, 1, 16, 512, 3000},
                   "\"RIFF\" 34 02 00 00 \"WAVE\" \"fmt \" 14 00 00 00 11 00 01 00 44 AC 00 00 00 56 00 00 "
                   "00 02 04 00 02 00 F9 03 \"fact\" 04 00 00 00 DC 05 00 00 \"data\" 00 02 00 00"},
        // 800 samples / 505 per block rounds to 2 blocks; 22050 div 505 = 43.
        LayoutCase{"ImaStereoDefaultBlock", {wtDVIADPCM, 22050, 2, 16, 512, 3200},
                   "\"RIFF\" 34 04 00 00 \"WAVE\" \"fmt \" 14 00 00 00 11 00 02 00 22 56 00 00 00 56 00 00 "
                   "00 02 04 00 02 00 F9 01 \"fact\" 04 00 00 00 20 03 00 00 \"data\" 00 04 00 00"},
        // B = 256: 505 samples a block; 1000 samples round to 2 blocks; 8000 div 505 = 15.
        LayoutCase{"ImaMonoBlock256", {wtDVIADPCM, 8000, 1, 16, 256, 2000},
                   "\"RIFF\" 34 02 00 00 \"WAVE\" \"fmt \" 14 00 00 00 11 00 01 00 40 1F 00 00 00 0F 00 00 "
                   "00 01 04 00 02 00 F9 01 \"fact\" 04 00 00 00 E8 03 00 00 \"data\" 00 02 00 00"},
        // B = 1024: 1017 samples a block; 2000 samples round to 2 blocks.
        LayoutCase{"ImaStereoBlock1024", {wtDVIADPCM, 44100, 2, 16, 1024, 8000},
                   "\"RIFF\" 34 08 00 00 \"WAVE\" \"fmt \" 14 00 00 00 11 00 02 00 44 AC 00 00 00 AC 00 00 "
                   "00 04 04 00 02 00 F9 03 \"fact\" 04 00 00 00 D0 07 00 00 \"data\" 00 08 00 00"},
        // Float: an 18-byte fmt chunk (its extension empty) and a fact chunk
        // of the frames; 250 frames of 4 bytes, 44100 × 4 bytes a second.
        LayoutCase{"FloatMono", {wtIEEEFloat, 44100, 1, 32, 512, 1000},
                   "\"RIFF\" 1A 04 00 00 \"WAVE\" \"fmt \" 12 00 00 00 03 00 01 00 44 AC 00 00 10 B1 02 00 "
                   "04 00 20 00 00 00 \"fact\" 04 00 00 00 FA 00 00 00 \"data\" E8 03 00 00"},
        // 1000 frames of 8 bytes, 48000 × 8 bytes a second.
        LayoutCase{"FloatStereo", {wtIEEEFloat, 48000, 2, 32, 512, 8000},
                   "\"RIFF\" 72 1F 00 00 \"WAVE\" \"fmt \" 12 00 00 00 03 00 02 00 80 BB 00 00 00 DC 05 00 "
                   "08 00 20 00 00 00 \"fact\" 04 00 00 00 E8 03 00 00 \"data\" 40 1F 00 00"},
        // Extensible, with the PCM files' channel masks: 100 frames of 24 bytes.
        LayoutCase{"ExtFloatSixChannels", {wtExtIEEEFloat, 48000, 6, 32, 512, 2400},
                   "\"RIFF\" A8 09 00 00 \"WAVE\" \"fmt \" 28 00 00 00 FE FF 06 00 80 BB 00 00 00 94 11 00 "
                   "18 00 20 00 16 00 20 00 3F 00 00 00 " + FloatGuid +
                   " \"fact\" 04 00 00 00 64 00 00 00 \"data\" 60 09 00 00"},
        // No mask for three channels; 100 frames of 12 bytes.
        LayoutCase{"ExtFloatThreeChannels", {wtExtIEEEFloat, 44100, 3, 32, 512, 1200},
                   "\"RIFF\" F8 04 00 00 \"WAVE\" \"fmt \" 28 00 00 00 FE FF 03 00 44 AC 00 00 30 13 08 00 "
                   "0C 00 20 00 16 00 20 00 00 00 00 00 " + FloatGuid +
                   " \"fact\" 04 00 00 00 64 00 00 00 \"data\" B0 04 00 00"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.Name); });

// A size of -1 means that the length is not known when the header is written. The header must
// still have its final length, 44 bytes here, because the data follows at once and only the fields
// can be filled in afterwards.
TEST(HeaderLayout, UnknownSizeLeavesSizeFieldsMarkedUntilTheFileIsFinished) {
    const Bytes header = BuildHeader({wtPCM, 44100, 2, 16, 512, -1});
    ASSERT_EQ(header.size(), 44u);
    EXPECT_EQ(bytes::GetLE32(&header[4]), kSizeUnknown32);
    EXPECT_EQ(bytes::GetLE32(&header[40]), kSizeUnknown32);
    // A float file's fact count too.
    for (const TWavType type : {wtIEEEFloat, wtExtIEEEFloat}) {
        const THeaderParams params{type, 44100, 2, 32, 512, -1};
        const Bytes floats = BuildHeader(params);
        const TWavLayout layout = LayoutOf(params);
        // This is an ASSERT because the lines below index the header with offsets from the layout.
        // If the header were shorter than the layout says, they would read past its end.
        ASSERT_EQ(static_cast<std::int64_t>(floats.size()), layout.DataStartOffset) << type;
        EXPECT_EQ(bytes::GetLE32(&floats[4]), kSizeUnknown32) << type;
        EXPECT_EQ(bytes::GetLE32(&floats[static_cast<std::size_t>(layout.FactCountOffset)]), kSizeUnknown32) << type;
        EXPECT_EQ(bytes::GetLE32(&floats[static_cast<std::size_t>(layout.DataSizeOffset)]), kSizeUnknown32) << type;
    }
}

// The data no longer fits a 32-bit field, so both 32-bit sizes hold FF FF FF FF and the real
// values are 8-byte fields in ds64. The RIFF size 0x100000048 is spelled 48 00 00 00 01 00 00 00,
// low byte first.
TEST(HeaderLayout, Rf64HeaderCarriesTheFullSizesInItsDs64Chunk) {
    // 4 GiB of 16-bit stereo: RIFF size 4 GiB + 36 + 36, 2^30 frames.
    const THeaderParams params{wtPCM, 44100, 2, 16, 512, 0x100000000LL};
    EXPECT_EQ(BuildHeader(params),
              Spell("\"RF64\" FF FF FF FF \"WAVE\" \"ds64\" 1C 00 00 00 48 00 00 00 01 00 00 00 "
                    "00 00 00 00 01 00 00 00 00 00 00 40 00 00 00 00 00 00 00 00 "
                    "\"fmt \" 10 00 00 00 01 00 02 00 44 AC 00 00 10 B1 02 00 04 00 10 00 \"data\" FF FF FF FF"));
    const TWavLayout layout = LayoutOf(params);
    // The ds64 offset points at the chunk's first value, past the 12 bytes of the RIFF start and
    // the chunk's own id and size. The chunk takes 36 bytes in all, which moves the data size from
    // 40 to 76 and the data from 44 to 80.
    EXPECT_EQ(layout.Ds64Offset, 20);
    EXPECT_EQ(layout.DataSizeOffset, 76);
    EXPECT_EQ(layout.DataStartOffset, 80);
}

struct Rf64Case {
    const char* Name;
    THeaderParams Params;
    bool Rf64;
};

// The cases come in pairs one step apart, the largest plain file and the smallest RF64 one. For
// mono ADPCM 4294966940 samples div 1017 give 4223172, plus 1 makes 4223173 blocks, which still
// fit; one sample more makes 4223174. The factors 2 and 4 in those sizes turn samples into bytes
// of 16-bit mono and stereo.
class Rf64Threshold : public testing::TestWithParam<Rf64Case> {};

// NeedsRf64 and BuildHeader have to reach the same decision, so the test checks the answer and
// also the first four bytes actually written.
TEST_P(Rf64Threshold, StartsWhereA32BitFieldCannotHoldItsValue) {
    const Rf64Case& c = GetParam();
    EXPECT_EQ(NeedsRf64(c.Params), c.Rf64);
    const Bytes header = BuildHeader(c.Params);
    EXPECT_EQ(std::memcmp(header.data(), c.Rf64 ? "RF64" : "RIFF", 4), 0);
}

// Bounds worked out by hand. PCM: RIFF size = Size + 36 must not pass
// 0xFFFFFFFF; extensible: Size + 60; float: Size + 50; extensible float:
// Size + 72. IMA: the finished file holds
// N div spb + 1 blocks; mono B = 512 (1017 samples a block) first runs out of
// room in the fact count: 4223174 blocks hold 4294967958 samples, while
// 4223173 × 1017 = 4294966941 still fit. Stereo B = 512 (505 samples) first
// runs out in the RIFF size: 8388608 blocks × 512 + 52 = 4294967348.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rf64Threshold,
    testing::Values(Rf64Case{"PcmLargestPlain", {wtPCM, 44100, 2, 16, 512, 4294967259LL}, false},
                    Rf64Case{"PcmSmallestRf64", {wtPCM, 44100, 2, 16, 512, 4294967260LL}, true},
                    Rf64Case{"ExtLargestPlain", {wtExtPCM, 44100, 6, 16, 512, 4294967235LL}, false},
                    Rf64Case{"ExtSmallestRf64", {wtExtPCM, 44100, 6, 16, 512, 4294967236LL}, true},
                    Rf64Case{"FloatLargestPlain", {wtIEEEFloat, 44100, 2, 32, 512, 4294967245LL}, false},
                    Rf64Case{"FloatSmallestRf64", {wtIEEEFloat, 44100, 2, 32, 512, 4294967246LL}, true},
                    Rf64Case{"ExtFloatLargestPlain", {wtExtIEEEFloat, 44100, 6, 32, 512, 4294967223LL}, false},
                    Rf64Case{"ExtFloatSmallestRf64", {wtExtIEEEFloat, 44100, 6, 32, 512, 4294967224LL}, true},
                    Rf64Case{"UnknownSizeIsNeverRf64", {wtPCM, 44100, 2, 16, 512, -1}, false},
                    Rf64Case{"ImaMonoLargestPlain", {wtDVIADPCM, 44100, 1, 16, 512, 2LL * 4294966940LL}, false},
                    Rf64Case{"ImaMonoSmallestRf64", {wtDVIADPCM, 44100, 1, 16, 512, 2LL * 4294966941LL}, true},
                    Rf64Case{"ImaStereoLargestPlain", {wtDVIADPCM, 44100, 2, 16, 512, 4LL * 4236246534LL}, false},
                    Rf64Case{"ImaStereoSmallestRf64", {wtDVIADPCM, 44100, 2, 16, 512, 4LL * 4236246535LL}, true}),
    [](const testing::TestParamInfo<Rf64Case>& info) { return std::string(info.param.Name); });

// FileLength is the length of the whole file, including any bytes before "RIFF". Each expected
// write is an offset, a value and a width in bytes.
struct PatchCase {
    const char* Name;
    TWavLayout Layout;
    std::int64_t FileLength;
    std::vector<TFieldWrite> Expected;
};

class SizePatch : public testing::TestWithParam<PatchCase> {};

// The vectors are compared element by element, so the order counts as well: data size, fact count
// if there is one, RIFF size, then the three ds64 values.
TEST_P(SizePatch, DescribesTheFileAsWritten) {
    const PatchCase& c = GetParam();
    EXPECT_EQ(SizePatches(c.Layout, c.FileLength), c.Expected);
}

// A 32-bit field gets this value when the real one does not fit, and in the RF64 cases, where ds64
// carries the real one.
constexpr std::uint64_t kMarked = 0xFFFFFFFF;
// After the type come the offsets of "RIFF", the data size, the data, the fact count and ds64,
// with -1 for what the file lacks. The last two are the block align and the samples per block,
// which is 0 where samples are not packed in blocks.
const TWavLayout PlainPcm{wtPCM, 0, 40, 44, -1, -1, 4, 0};
const TWavLayout PlainIma{wtDVIADPCM, 0, 56, 60, 48, -1, 512, 1017};
// The RF64 layouts are the plain ones with every offset behind the ds64 chunk moved on by its 36
// bytes. For ADPCM 56, 60 and 48 become 92, 96 and 84.
const TWavLayout Rf64Pcm{wtPCM, 0, 76, 80, -1, 20, 4, 0};
const TWavLayout Rf64Ima{wtDVIADPCM, 0, 92, 96, 84, 20, 512, 1017};
const TWavLayout PlainFloat{wtIEEEFloat, 0, 54, 58, 46, -1, 8, 0};
const TWavLayout Rf64ExtFloat{wtExtIEEEFloat, 0, 112, 116, 104, 20, 24, 0};
// An appended file with a LIST chunk before its data and 10 bytes before "RIFF".
const TWavLayout FoundPcm{wtPCM, 10, 90, 94, -1, -1, 2, 0};

// Everything is derived from the file length. In ImaPartBlockCountsWholeBlocksOnly the data is
// 1124 bytes; 1124 div 512 is 2, so the count is 2 × 1017, yet the data size keeps the 100 odd
// bytes. In FoundHeaderAtItsOwnOffsets "RIFF" is at 10, so its size goes to 14 and is 1094 - 10 -
// 8 = 1076. PcmDataJustFitsRiffDoesNot shows that each field is judged by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, SizePatch,
    testing::Values(
        PatchCase{"PcmFull", PlainPcm, 44 + 1000, {{40, 1000, 4}, {4, 1036, 4}}},
        PatchCase{"PcmLargestPlain", PlainPcm, 0xFFFFFFFFLL + 8, {{40, 0xFFFFFFFFLL - 36, 4}, {4, 0xFFFFFFFF, 4}}},
        PatchCase{"PcmPastTheLimitIsMarkedNotWrapped", PlainPcm, 0x100000000LL + 44,
                  {{40, kMarked, 4}, {4, kMarked, 4}}},
        PatchCase{"PcmDataJustFitsRiffDoesNot", PlainPcm, 0xFFFFFFFFLL + 20,
                  {{40, 0xFFFFFFFFLL - 24, 4}, {4, kMarked, 4}}},
        PatchCase{"HeaderOnly", PlainPcm, 44, {{40, 0, 4}, {4, 36, 4}}},
        PatchCase{"ImaThreeBlocks", PlainIma, 60 + 3 * 512, {{56, 1536, 4}, {48, 3 * 1017, 4}, {4, 1588, 4}}},
        PatchCase{"ImaPartBlockCountsWholeBlocksOnly", PlainIma, 60 + 2 * 512 + 100,
                  {{56, 1124, 4}, {48, 2 * 1017, 4}, {4, 1176, 4}}},
        PatchCase{"Rf64Pcm", Rf64Pcm, 80 + 0x100000000LL,
                  {{76, kMarked, 4}, {4, kMarked, 4}, {20, 0x100000048LL, 8}, {28, 0x100000000LL, 8},
                   {36, 0x40000000, 8}}},
        PatchCase{"Rf64ImaSampleCountPastThirtyTwoBits", Rf64Ima, 96 + 4223174LL * 512,
                  {{92, kMarked, 4}, {84, kMarked, 4}, {4, kMarked, 4}, {20, 88 + 4223174LL * 512, 8},
                   {28, 4223174LL * 512, 8}, {36, 4294967958LL, 8}}},
        PatchCase{"FoundHeaderAtItsOwnOffsets", FoundPcm, 1094, {{90, 1000, 4}, {14, 1076, 4}}},
        // A float file's fact count is its whole frames.
        PatchCase{"FloatFramesInTheFact", PlainFloat, 58 + 8000 + 4, {{54, 8004, 4}, {46, 1000, 4}, {4, 8054, 4}}},
        PatchCase{"Rf64ExtFloat", Rf64ExtFloat, 116 + 24 * 0x10000000LL,
                  {{112, kMarked, 4}, {104, kMarked, 4}, {4, kMarked, 4}, {20, 108 + 24 * 0x10000000LL, 8},
                   {28, 24 * 0x10000000LL, 8}, {36, 0x10000000LL, 8}}}),
    [](const testing::TestParamInfo<PatchCase>& info) { return std::string(info.param.Name); });

// ---- append scan -----------------------------------------------------------

TEST(SameChunkId, IgnoresLetterCaseAndNothingElse) {
    const auto id = [](const char* s) { return reinterpret_cast<const std::uint8_t*>(s); };
    EXPECT_TRUE(SameChunkId(id("RIFF"), "RIFF"));
    EXPECT_TRUE(SameChunkId(id("riff"), "RIFF"));
    EXPECT_TRUE(SameChunkId(id("DaTa"), "data"));
    EXPECT_FALSE(SameChunkId(id("RIFX"), "RIFF"));
    // The space in "fmt " is a character of the id like the others, so an underscore in its place
    // is a different chunk.
    EXPECT_FALSE(SameChunkId(id("fmt_"), "fmt "));
    EXPECT_FALSE(SameChunkId(id("data"), "date"));
}

// Pieces of a file for scan fixtures.
Bytes Chunk(const char* id, std::uint32_t size, std::size_t bodyBytes) {
    // The size written and the number of body bytes are separate arguments, so that a chunk can
    // claim more than it holds, as in ChunkSizeBeyondTheFile.
    Bytes out;
    bytes::ByteWriter w(out);
    out.insert(out.end(), id, id + 4);
    w.LE32(size);
    // The filler 0x5A is the letter Z, which occurs in none of the ids used here, so a body cannot
    // be taken for a chunk.
    out.resize(out.size() + bodyBytes, 0x5A);
    return out;
}

Bytes Fmt(const char* id, std::uint32_t size, std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
          std::uint16_t align, std::uint16_t bits) {
    Bytes out;
    bytes::ByteWriter w(out);
    out.insert(out.end(), id, id + 4);
    w.LE32(size).LE16(tag).LE16(channels).LE32(rate).LE32(rate * align).LE16(align).LE16(bits);
    // The fields above take 16 bytes. A larger size pads the body with zeros, and a size of 14
    // cuts off the bits per sample. For ADPCM this leaves the samples per block in the extension
    // at zero, so the 505 that ImaWithFact expects must come from the block align: (256 - 4) × 2 +
    // 1.
    out.resize(8 + size, 0);
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The count must not exceed the length, because the unsigned subtraction would wrap to a huge
// size.
Bytes WithoutLast(Bytes bytes, std::size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

Bytes RiffStart(const char* riff = "RIFF", const char* wave = "WAVE") {
    Bytes out;
    out.reserve(12);
    out.insert(out.end(), riff, riff + 4);
    // The size is 36 whatever follows. PlainPcm has 100 bytes of data and is still expected to
    // scan, so the result must not depend on this field.
    bytes::ByteWriter(out).LE32(36);
    out.insert(out.end(), wave, wave + 4);
    return out;
}

struct ScanCase {
    const char* Name;
    Bytes File;
    TScanResult Expected;
};

class AppendScan : public testing::TestWithParam<ScanCase> {};

TEST_P(AppendScan, FindsTheFormatAndTheOffsetsToPatch) {
    const ScanCase& c = GetParam();
    TMemoryStream stream(c.File);
    const TScanResult r = ScanWavHeader(stream);
    // The rest is compared only once the types agree. For an unsupported file there is nothing
    // more to compare, as no offset of it will be used.
    ASSERT_EQ(r.Type, c.Expected.Type);
    if (r.Type == wtUnsupported) return;
    EXPECT_EQ(r.SampleRate, c.Expected.SampleRate);
    EXPECT_EQ(r.Channels, c.Expected.Channels);
    EXPECT_EQ(r.BitsPerSample, c.Expected.BitsPerSample);
    const TWavLayout& got = r.Layout;
    const TWavLayout& want = c.Expected.Layout;
    EXPECT_EQ(got.RiffOffset, want.RiffOffset);
    EXPECT_EQ(got.DataSizeOffset, want.DataSizeOffset);
    EXPECT_EQ(got.DataStartOffset, want.DataStartOffset);
    EXPECT_EQ(got.FactCountOffset, want.FactCountOffset);
    EXPECT_EQ(got.BlockAlign, want.BlockAlign);
    EXPECT_EQ(got.SamplesPerBlock, want.SamplesPerBlock);
}

const Bytes Data100 = Chunk("data", 100, 100);
const Bytes PcmFmt = Fmt("fmt ", 16, 1, 2, 44100, 4, 16);
const TScanResult Unsupported{};

// Takes just the two offsets that vary between the PCM cases; the data always starts right after
// its 4-byte size.
TScanResult Pcm(std::int64_t riff, std::int64_t sizeAt) {
    return {wtPCM, 44100, 2, 16, {wtPCM, riff, sizeAt, sizeAt + 4, -1, -1, 4, 0}};
}

// Built one case at a time: a single expression of this many temporaries
// trips a compiler fault under AddressSanitizer.
std::vector<ScanCase> ScanCases() {
    std::vector<ScanCase> cases;
    // 12 bytes of RIFF start and 24 of fmt chunk put "data" at 36 and its size at 40.
    cases.push_back(ScanCase{"PlainPcm", Join({RiffStart(), PcmFmt, Data100}), Pcm(0, 40)});
    cases.push_back(ScanCase{"LowerCaseIds", Join({RiffStart("riff", "wave"), Fmt("fmt ", 16, 1, 2, 44100, 4, 16),
                                       Chunk("data", 100, 100)}),
                 Pcm(0, 40)});
    cases.push_back(ScanCase{"MixedCaseIds", Join({RiffStart("RiFf", "wAvE"), Fmt("FmT ", 16, 1, 2, 44100, 4, 16),
                                       Chunk("DaTa", 100, 100)}),
                 Pcm(0, 40)});
    // The extra chunks take 14 and 18 bytes, which moves the size field from 40 to 72.
    cases.push_back(ScanCase{"ChunksBeforeFmtAndData", Join({RiffStart(), Chunk("JUNK", 6, 6), PcmFmt, Chunk("LIST", 10, 10),
                                                 Data100}),
                 Pcm(0, 72)});
    cases.push_back(ScanCase{"LongerFmtChunk", Join({RiffStart(), Fmt("fmt ", 18, 1, 2, 44100, 4, 16), Data100}), Pcm(0, 42)});
    // Offsets count from the start of the file, not from "RIFF", so both move by 7.
    cases.push_back(ScanCase{"BytesBeforeRiff", Join({Bytes(7, 0x11), RiffStart(), PcmFmt, Data100}), Pcm(7, 47)});
    cases.push_back(ScanCase{"ImaWithFact", Join({RiffStart(), Fmt("fmt ", 20, 0x11, 1, 22050, 256, 4), Chunk("fact", 4, 4),
                                      Chunk("data", 256, 256)}),
                 {wtDVIADPCM, 22050, 1, 4, {wtDVIADPCM, 0, 56, 60, 48, -1, 256, 505}}});
    // The data chunk itself is well formed, but it begins at 12 + 24 + 8208 = 8244, beyond the
    // range that is searched.
    cases.push_back(ScanCase{"DataStartsAfter8192Bytes", Join({RiffStart(), PcmFmt, Chunk("JUNK", 8200, 8200), Data100}),
                 Unsupported});
    // BuildHeader writes extensible files, but the scan does not accept them for appending.
    cases.push_back(ScanCase{"ExtensibleFile", Join({RiffStart(), Fmt("fmt ", 40, 0xFFFE, 6, 48000, 12, 16), Data100}),
                 Unsupported});
    // A float file is extended only with the fact chunk whose count follows its data.
    cases.push_back(ScanCase{"FloatFile", Join({RiffStart(), Fmt("fmt ", 16, 3, 2, 48000, 8, 32), Data100}), Unsupported});
    cases.push_back(ScanCase{"FloatWithFact", Join({RiffStart(), Fmt("fmt ", 18, 3, 2, 48000, 8, 32), Chunk("fact", 4, 4),
                                                    Chunk("data", 96, 96)}),
                             {wtIEEEFloat, 48000, 2, 32, {wtIEEEFloat, 0, 54, 58, 46, -1, 8, 0}}});
    cases.push_back(ScanCase{"FmtShorterThan16Bytes", Join({RiffStart(), Fmt("fmt ", 14, 1, 2, 44100, 4, 16), Data100}),
                 Unsupported});
    cases.push_back(ScanCase{"NoRiff", Join({Bytes(64, 0x20), PcmFmt, Data100}), Unsupported});
    // The chunk claims 16 bytes and the file ends after 10 of them.
    cases.push_back(ScanCase{"EndsInsideFmt", WithoutLast(Join({RiffStart(), PcmFmt}), 6),
                 Unsupported});
    cases.push_back(ScanCase{"NoDataChunk", Join({RiffStart(), PcmFmt, Chunk("LIST", 10, 10)}), Unsupported});
    // Found by fuzzing: a "WAVE" tag overlapping the RIFF size field
    // would be overwritten when the size is patched after appending, and
    // so would the chunk after a fact chunk too short for its count.
    cases.push_back(ScanCase{"WaveInsideTheRiffSize",
                             Join({Bytes{'R', 'I', 'F', 'F', 0, 0, 'W', 'A', 'V', 'E'}, PcmFmt, Data100}),
                             Unsupported});
    // Here the first "WAVE" is only the value of the size field. The scan must pass over it and
    // take the one at offset 8, which gives the same offsets as PlainPcm.
    cases.push_back(ScanCase{"RiffSizeSpellingWave", Join({Bytes{'R', 'I', 'F', 'F', 'W', 'A', 'V', 'E', 'W', 'A', 'V', 'E'},
                                               PcmFmt, Data100}),
                 Pcm(0, 40)});
    cases.push_back(ScanCase{"FactTooShortForTheCount", Join({RiffStart(), Fmt("fmt ", 20, 0x11, 1, 22050, 256, 4),
                                                  Chunk("fact", 2, 2), Chunk("data", 256, 256)}),
                 Unsupported});
    // The data chunk after the 10 bytes must not be found by ignoring the false size. The LIST
    // body starts at 44, and 44 + 0xFFFFFFF0 in 32-bit arithmetic would wrap to 28, back inside
    // the fmt chunk.
    cases.push_back(ScanCase{"ChunkSizeBeyondTheFile", Join({RiffStart(), PcmFmt, Chunk("LIST", 0xFFFFFFF0, 10), Data100}),
                 Unsupported});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendScan, testing::ValuesIn(ScanCases()),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.Name); });

// Ties the scan to the writer: a file made with BuildHeader must be found again with the very
// offsets LayoutOf gives. Bits per sample are not compared, because the ADPCM parameters say 16
// for the input while the scan reports the 4 of the file.
TEST(AppendScan, ReadsWhatTheWriterWrites) {
    for (const THeaderParams& p : {THeaderParams{wtPCM, 8000, 1, 8, 512, 10},
                                   THeaderParams{wtDVIADPCM, 44100, 2, 16, 1024, 8000},
                                   THeaderParams{wtIEEEFloat, 48000, 2, 32, 512, 800}}) {
        Bytes file = BuildHeader(p);
        // The 64 bytes match none of the data sizes in these headers, more than the first one's 10
        // and fewer than the others', so the scan has to accept a data chunk whose size disagrees
        // with the file.
        file.resize(file.size() + 64, 0);
        TMemoryStream stream(file);
        const TScanResult r = ScanWavHeader(stream);
        const TWavLayout written = LayoutOf(p);
        EXPECT_EQ(r.Type, p.Type);
        EXPECT_EQ(r.Channels, p.Channels);
        EXPECT_EQ(r.SampleRate, p.SampleRate);
        EXPECT_EQ(r.Layout.DataSizeOffset, written.DataSizeOffset);
        EXPECT_EQ(r.Layout.DataStartOffset, written.DataStartOffset);
        EXPECT_EQ(r.Layout.FactCountOffset, written.FactCountOffset);
        EXPECT_EQ(r.Layout.BlockAlign, written.BlockAlign);
        EXPECT_EQ(r.Layout.SamplesPerBlock, written.SamplesPerBlock);
    }
}

}  // namespace
}  // namespace corvanel::wav
